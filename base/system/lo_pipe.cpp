/*
 * Takes over inherited pipe ends by number and moves integers and strings across them.
 * LO_open_client turns two decimal names into handles, and the integer calls then pass an item's
 * raw bytes to the OS_pipe calls through read_item and write_item. A string travels as its 4-byte
 * length followed by its bytes. Nothing on the pipe tells one item type from another, so both
 * sides must use the same sequence of types.
 */
#include "system/lo_pipe.h"

#include "os/os_pipe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A pipe end handed on by number: the number must name an open descriptor of this process.
int take_end(const char* name) {
  // Without this test strtol would turn an empty name into 0 with nothing left over, and
  // descriptor 0 would be taken.
  if (name == nullptr || *name == '\0') {
    errno = ENOENT;
    return -1;
  }
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would reject a
  // good number.
  errno = 0;
  const long fd = std::strtol(name, &end, 10);
  if (errno != 0 || *end != '\0' || fd < 0 || fd > 0x7fffffff) {
    errno = ENOENT;  // never a named pipe
    return -1;
  }
  if (fcntl(static_cast<int>(fd), F_GETFD) < 0) return -1;
  return static_cast<int>(fd);
}

bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

template <typename T>
int read_item(int handle, T* value) {
  if (value == nullptr) return -1;
  unsigned char bytes[sizeof(T)];
  // Reading into a local array keeps the caller's value unchanged when the read fails.
  if (OS_pipe_read_all(handle, bytes, sizeof bytes) != 0) return -1;
  std::memcpy(value, bytes, sizeof bytes);  // native little-endian
  return 0;
}

template <typename T>
int write_item(int handle, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof bytes);
  return OS_pipe_write_all(handle, bytes, sizeof bytes) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int LO_open_client(const char* write_name, const char* read_name, int* write_handle, int* read_handle) {
  if (write_handle == nullptr || read_handle == nullptr) return -1;
  const int reader = take_end(read_name);
  if (reader < 0) {
    std::fprintf(stderr, "error waiting for read pipe (%d)\n", errno);
    std::fflush(stderr);
    return -1;
  }
  const int writer = take_end(write_name);
  if (writer < 0) {
    std::fprintf(stderr, "error waiting for write pipe (%d)\n", errno);
    std::fflush(stderr);
    // The read end was already taken over, so it is given up here; the caller's handles are not
    // set on either failure path.
    close(reader);
    return -1;
  }
  *read_handle = reader;
  *write_handle = writer;
  return 0;
}

int LO_open_server(int write_handle, int read_handle) {
  return is_open(write_handle) && is_open(read_handle) ? 0 : -1;
}

int LO_wait_for_client(int read_handle, int child_pid, int timeout_seconds) { return 1; }

int LO_read_long(int handle, int32_t* value) { return read_item(handle, value); }
int LO_write_long(int handle, int32_t value) { return write_item(handle, value); }
int LO_read_short(int handle, int16_t* value) { return read_item(handle, value); }
int LO_write_short(int handle, int16_t value) { return write_item(handle, value); }

int LO_read_string(int handle, char* buffer, int capacity) {
  int32_t length = 0;
  if (buffer == nullptr || read_item(handle, &length) != 0) return -1;
  // The NUL needs a byte of its own: a capacity of 8 takes lengths 1 to 7.
  if (length <= 0 || length >= capacity) return -1;
  if (OS_pipe_read_all(handle, buffer, static_cast<size_t>(length)) != 0) return -1;
  buffer[length] = '\0';
  return 0;
}

int LO_write_string(int handle, const char* text) {
  if (text == nullptr) return -1;
  const size_t n = std::strlen(text);
  // LO_read_string refuses a length of 0, and the upper bound keeps the length within int32_t.
  if (n == 0 || n > 0x7fffffff) return -1;
  // Length and bytes in one transfer.
  std::string item(4 + n, '\0');
  const int32_t length = static_cast<int32_t>(n);
  std::memcpy(item.data(), &length, 4);
  std::memcpy(item.data() + 4, text, n);
  return OS_pipe_write_all(handle, item.data(), item.size()) == 0 ? 0 : -1;
}

int LO_close(int handle) { return handle >= 0 && close(handle) == 0 ? 1 : 0; }

int LO_disconnect(int handle) { return LO_close(handle); }

}  // extern "C"
