// The stamp page's layout (db_stamps.h): the file etc/stamps.<database> that names the page, and
// the page, a System V shared-memory segment the listener's watcher writes and every server of
// both roads attaches read-only. Internal to db_stamps.cpp and its tests.
#ifndef GVB_DB_STAMP_PAGE_H
#define GVB_DB_STAMP_PAGE_H

#include <stdint.h>
#include <string.h>

namespace stamp_page {

constexpr uint64_t kMagic = 0x3150544d53425647ULL;      // "GVBSMTP1": the page
constexpr uint64_t kFileMagic = 0x3246544d53425647ULL;  // "GVBSMTF2": the file that names it
constexpr uint32_t kVersion = 1;

// Who wrote a page: the listener's process, its start time and the machine's boot.
struct WriterId {
  int32_t pid;
  uint32_t pad;
  uint64_t start_ticks;  // the process's start in clock ticks after the boot
  char boot_id[40];      // the boot's id

  bool operator==(const WriterId& o) const {
    return pid == o.pid && start_ticks == o.start_ticks && strncmp(boot_id, o.boot_id, sizeof boot_id) == 0;
  }
};

// The page's head; the stamps follow it, one 64-bit value a layer number, then one a
// registration id (index number - 1).
struct Head {
  uint64_t magic;
  uint32_t version;
  uint32_t head_bytes;
  uint32_t layer_slots;
  uint32_t registration_slots;
  WriterId writer;
  uint32_t valid;       // 1 while the watcher's session reads the catalogue
  uint32_t done_word;   // the low half of generation_done, the waiters' futex word
  uint64_t generation_started;
  uint64_t generation_done;
  int64_t refreshed_ns; // CLOCK_MONOTONIC of the last refresh done
  char database[64];
  uint32_t wake_word;   // never changes: the watcher waits on it, a server that made a change wakes it
  char reserved[76];
};
static_assert(sizeof(Head) == 256, "stamp page head");

// The file: the page's segment and its writer, read with pread alone. The page lies in a
// segment whose size nobody can change once it is made, so that a reader never touches memory
// that a cut file would take away.
struct File {
  uint64_t magic;
  uint32_t version;
  int32_t segment;  // the segment's id
  uint64_t bytes;   // its size
  WriterId writer;
  char database[64];

  bool operator==(const File& o) const {
    return magic == o.magic && version == o.version && segment == o.segment && bytes == o.bytes &&
           writer == o.writer && strncmp(database, o.database, sizeof database) == 0;
  }
};
static_assert(sizeof(File) == 144, "stamp page file");

}  // namespace stamp_page

#endif
