/*
 * Creates, maps and removes named shared memory, and uses file locks on the same objects to show
 * which are in use. A process that keeps a holder descriptor has a shared lock on a segment, while
 * a claim takes an exclusive one. The kernel drops the locks when their descriptors close,
 * including at process end, so no cleanup step is needed after a crash. Objects found under an
 * existing name are used only after the owner check has passed.
 */
#include "os/os_segment.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os_owner.h"

namespace {

// POSIX shared-memory names are "/name" with no further slash.
bool object_name(const char* name, std::string& out) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return false;
  }
  out = std::string("/") + name;
  // The limit includes the added slash: where NAME_MAX is 255, a name may have 254 characters.
  if (out.size() > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

int map_whole(int fd, size_t size, void** address) {
  void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return -1;
  *address = at;
  return 0;
}

// The mapping alone keeps the segment; a holder also keeps the descriptor with a shared lock.
void keep_or_close(int fd, int* holder) {
  if (holder == nullptr) {
    close(fd);
    return;
  }
  // Shared locks of several holders coexist. The lock belongs to this open descriptor, so closing
  // the descriptor ends it.
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  *holder = fd;
}

}  // namespace

extern "C" {

int OS_segment_create(const char* name, size_t size, void** address, int* holder) {
  std::string path;
  if (address == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!object_name(name, path)) return -1;
  // O_EXCL lets exactly one of several competing creators succeed; the others get
  // OS_SEGMENT_EXISTS.
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? OS_SEGMENT_EXISTS : -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || map_whole(fd, size, address) != 0) {
    const int saved = errno;
    close(fd);
    // The name is removed again, so that no segment without its size or mapping is left to block
    // the next creation.
    shm_unlink(path.c_str());
    errno = saved;
    return -1;
  }
  keep_or_close(fd, holder);
  return 0;
}

int OS_segment_open(const char* name, void** address, size_t* size, int* holder) {
  std::string path;
  if (address == nullptr || size == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!object_name(name, path)) return -1;
  const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  int rc = fstat(fd, &st);
  // Size 0 occurs between the creator's shm_open and ftruncate, and for objects made by
  // OS_segment_claim; there is nothing to map then.
  if (rc == 0 && st.st_size <= 0) {
    errno = ENODATA;
    rc = -1;
  }
  // A segment that another user made first under the name, or that others may open, is refused.
  if (rc == 0 && !os_owner::private_to_us(st)) {
    errno = EPERM;
    rc = -1;
  }
  if (rc == 0) rc = map_whole(fd, static_cast<size_t>(st.st_size), address);
  const int saved = errno;
  if (rc == 0) {
    *size = static_cast<size_t>(st.st_size);
    keep_or_close(fd, holder);
  } else {
    close(fd);
  }
  errno = saved;
  return rc;
}

void OS_segment_unmap(void* address, size_t size) {
  if (address != nullptr) munmap(address, size);
}

int OS_segment_remove(const char* name) {
  std::string path;
  if (!object_name(name, path)) return -1;
  return shm_unlink(path.c_str());
}

void OS_segment_release(int holder) {
  if (holder >= 0) close(holder);  // closing drops the lock
}

int OS_segment_claim(const char* name, int* holder) {
  std::string path;
  if (holder == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!object_name(name, path)) return -1;
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EACCES) errno = EPERM;  // another user's object (a sticky folder refuses it)
    return -1;
  }
  struct stat st {};
  // Without O_EXCL the open may have found an object that was there before, so its owner and mode
  // are checked before it is locked.
  if (fstat(fd, &st) != 0 || !os_owner::private_to_us(st)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  int rc;
  // The lock is the claim, not the existence of the name, so an object left by an ended process
  // can be claimed again.
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const bool held = errno == EWOULDBLOCK;
    const int saved = errno;
    close(fd);
    errno = saved;
    return held ? OS_SEGMENT_EXISTS : -1;
  }
  *holder = fd;
  return 0;
}

int OS_segment_owned(const char* name) {
  std::string path;
  if (!object_name(name, path)) return -1;
  const int fd = shm_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  // EACCES shows that the object exists but is closed to this user, which answers the question
  // with 0.
  if (fd < 0) return errno == EACCES ? 0 : -1;
  struct stat st {};
  const int owned = fstat(fd, &st) != 0 ? -1 : os_owner::private_to_us(st) ? 1 : 0;
  close(fd);
  return owned;
}

int OS_segment_in_use(const char* name) {
  std::string path;
  if (!object_name(name, path)) return 1;
  const int fd = shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  // Only a missing name counts as free; when the object cannot be opened for another reason, the
  // answer errs towards in use.
  if (fd < 0) return errno == ENOENT ? 0 : 1;
  int rc;
  // The exclusive lock fails while anyone has a shared or exclusive one, this process's own holder
  // included. A mapping made without a holder does not show here. Closing the descriptor gives the
  // trial lock back.
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const int in_use = rc == 0 ? 0 : 1;
  close(fd);
  return in_use;
}

}  // extern "C"
