/*
 * Creates, opens, maps and removes POSIX shared memory objects by name. Creating and opening each
 * obtain a descriptor, prepare or check it, then pass it to one mapping helper that closes it, so
 * an OS_shm keeps only the view and its size. Unmapping and removing the name are separate steps,
 * and neither does the other's work.
 */
#include "os/os_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/os_owner.h"

namespace {

std::string object_path(const char* name) { return std::string("/") + (name ? name : ""); }

bool valid_name(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; ++p)
    if (*p == '/') return false;
  // The slash counts: a name of 254 characters gives 255 and passes, one of 255 gives 256 and is
  // refused.
  return object_path(name).size() < 256;
}

// Takes over fd and closes it on success and failure alike, since a mapping outlives its
// descriptor; shm is written only on success.
int map(int fd, size_t size, OS_shm* shm) {
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return OS_SHM_FAILED;
  shm->view = view;
  shm->size = size;
  return 0;
}

}  // namespace

extern "C" {

int OS_shm_create(const char* name, size_t size, mode_t mode, gid_t group, OS_shm* shm) {
  if (!shm) return OS_SHM_FAILED;
  *shm = OS_shm{nullptr, 0};
  if (!valid_name(name) || size == 0) return OS_SHM_FAILED;
  const std::string path = object_path(name);
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST ? OS_SHM_EXISTS : OS_SHM_FAILED;
  // The mode is set again past the umask; the group, when one is named, before anyone may open.
  const bool ready = fchmod(fd, mode) == 0 && (group == static_cast<gid_t>(-1) || fchown(fd, static_cast<uid_t>(-1), group) == 0) &&
                     ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (!ready || map(fd, size, shm) != 0) {
    // When map was the step that failed it has already closed fd, and a second close could hit a
    // reused number.
    if (ready == false) close(fd);
    shm_unlink(path.c_str());
    return OS_SHM_FAILED;
  }
  return 0;
}

int OS_shm_open(const char* name, OS_shm* shm) {
  if (!shm) return OS_SHM_FAILED;
  *shm = OS_shm{nullptr, 0};
  if (!valid_name(name)) return OS_SHM_FAILED;
  const int fd = shm_open(object_path(name).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return OS_SHM_FAILED;
  struct stat st{};
  // An object that another user made first under the name, or that others may open, is refused.
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || !os_owner::private_or_shared_with_our_group(st)) {
    close(fd);
    return OS_SHM_FAILED;
  }
  return map(fd, static_cast<size_t>(st.st_size), shm);
}

void OS_shm_close(OS_shm* shm) {
  if (!shm || !shm->view) return;
  munmap(shm->view, shm->size);
  shm->view = nullptr;
  shm->size = 0;
}

int OS_shm_unlink(const char* name) {
  if (!valid_name(name)) return -1;
  return shm_unlink(object_path(name).c_str()) == 0 ? 0 : -1;
}

int OS_shm_exists(const char* name) {
  if (!valid_name(name)) return 0;
  const int fd = shm_open(object_path(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  // Being denied access still proves that the name is taken.
  return errno == EACCES ? 1 : 0;
}

}  // extern "C"
