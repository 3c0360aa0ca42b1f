/*
 * Creates temporary files from a name template, either leaving them named or unlinking them at
 * once.
 */
#include "os/os_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" {

int OS_file_create_temp(const char* directory, const char* prefix, char* path, size_t capacity) {
  std::string name = directory != nullptr && *directory != '\0' ? directory : "/tmp";
  if (name.back() != '/') name += '/';
  name += prefix != nullptr ? prefix : "";
  name += "XXXXXX";
  // Checked before creation, so a failure leaves no file behind. "/tmp" with prefix "ab" makes 13
  // characters and needs a capacity of 14, for the terminating null.
  if (path != nullptr && name.size() + 1 > capacity) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = mkostemp(name.data(), O_CLOEXEC);  // O_EXCL and mode 0600
  if (fd >= 0 && path != nullptr) std::memcpy(path, name.c_str(), name.size() + 1);
  return fd;
}

int OS_file_create_anonymous_temp(const char* directory, const char* prefix) {
  char path[4096];
  const int fd = OS_file_create_temp(directory, prefix, path, sizeof path);
  if (fd >= 0) unlink(path);
  return fd;
}

}  // extern "C"
