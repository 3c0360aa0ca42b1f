/*
 * Hands out and takes back zero-filled blocks by two routes, with the size alone choosing between
 * them: calloc and free below the threshold, mmap and munmap from it on. A block carries no mark
 * of its route, so its owner has to keep the size beside the pointer.
 */
#include "system/gvs_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "system/gvb_status.h"

extern "C" {

void* GVS_buffer_alloc(int size) {
  if (size <= 0) return nullptr;
  if (size < GVS_BUFFER_PAGE_THRESHOLD) return std::calloc(1, static_cast<size_t>(size));
  void* pages = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

int GVS_buffer_free(void* block, int size) {
  if (block == nullptr) return GVB_INVALID_POINTER;
  if (size <= 0) return GVB_INVALID_PARAM_VALUE;
  if (size < GVS_BUFFER_PAGE_THRESHOLD) {
    std::free(block);
    return 0;
  }
  return munmap(block, static_cast<size_t>(size)) == 0 ? 0 : -1;
}

}  // extern "C"

int gvs_ensure_block(unsigned char** block, int size, const char* what) {
  // A block already in place is kept whatever its size, so a later call never enlarges it.
  if (*block != nullptr || size <= 0) return 0;
  *block = static_cast<unsigned char*>(GVS_buffer_alloc(size));
  if (*block != nullptr) return 0;
  std::fprintf(stderr, "%s: errno = %d\n", what, errno);
  return GVB_READ_NO_MEMORY;
}
