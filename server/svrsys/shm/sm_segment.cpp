#include "svrsys/shm/sm_internal.h"
#include "svrsys/shm/subprograms.h"

#include "system/gvb_status.h"
#include "os/os_mutex.h"
#include "os/os_owner.h"
#include "os/os_segment.h"
#include "system/gvs_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

std::atomic<bool> g_private_mode{false};

constexpr int kNoTableCheck = -37;  // the instance check's "no system tables"

// Mutexes in creation order: lock number and name part.
struct MutexName {
  int number;
  const char* part;
};
constexpr MutexName kMutexes[SM_MUTEX_COUNT] = {
    {1, "lock_mutex"},           {6, "state_lock_mutex"},       {2, "fid_mutex"},
    {3, "shared_mutex"},         {4, "rowid_mutex"},            {5, "state_mutex"},
    {7, "rasterid_mutex"},       {8, "bandid_mutex"},           {9, "table_lock_mutex"},
    {10, "next_state_id_mutex"}, {11, "next_metadata_id_mutex"}, {12, "next_locator_id_mutex"},
    {13, "next_version_id_mutex"}, {14, "object_lock_mutex"},   {15, "default_state_id_mutex"}};

int creation_index(int number) {
  for (int i = 0; i < SM_MUTEX_COUNT; ++i)
    if (kMutexes[i].number == number) return i;
  return -1;
}

// The instance's key file, <GVBHOME>/etc/shm.<instance>: a regular file of this account that no
// one else may read or write, in a folder only the instance's account writes. It holds the key
// of the names while a listener runs, and its lock is the listener's claim on the instance.
// Empty without a home that has an etc folder: the names then carry no key.
std::string key_file_path(const char* instance) {
  const char* home = std::getenv("GVBHOME");
  if (home == nullptr || *home == '\0') return "";
  const std::string etc = GVS_path_join(home, "etc");
  struct stat st {};
  if (stat(etc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return GVS_path_join(etc, std::string("shm.") + instance);
}

// Opens the key file (made with mode 0600 when create): its descriptor, -1 when it is missing
// (errno ENOENT), or -1 with EPERM when it is a link, not a regular file, another account's, or
// open to others. Such a file is never read: a message names it.
int open_key_file(const std::string& path, bool create) {
  const int fd = open(path.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno != ENOENT) {
    std::fprintf(stderr, "instance key file %s cannot be opened: %s; it must be a file of this account, mode 0600\n",
                 path.c_str(), std::strerror(errno));
    errno = EPERM;
    return -1;
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !os_owner::private_to_us(st)) {
    std::fprintf(stderr, "instance key file %s is not a file of this account with mode 0600 (owner uid %u): not used\n",
                 path.c_str(), static_cast<unsigned>(st.st_uid));
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool key_text_ok(const std::string& key) {
  if (key.empty() || key.size() >= sizeof(SM_HANDLE::name_key)) return false;
  for (char c : key)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The key the file holds, or "" when it holds none.
std::string read_key(int fd) {
  char text[sizeof(SM_HANDLE::name_key) + 1] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  std::string key(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key_text_ok(key) ? key : "";
}

bool write_key(int fd, const std::string& key) {
  const std::string line = key + "\n";
  return ftruncate(fd, 0) == 0 && pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

// A fresh key of 16 hex digits from the system's random source.
bool new_key(std::string* key) { return sm_random_hex(8, key); }

void set_key(SM_HANDLE* h, const std::string& key) { std::snprintf(h->name_key, sizeof h->name_key, "%s", key.c_str()); }

// Names another account holds are reported by name: this start never uses them.
void report_foreign_object(const SM_HANDLE* h, const std::string& name) {
  std::fprintf(stderr,
               "instance %s: the shared-memory object /%s belongs to another account or is open to others: it is "
               "not used\n",
               h->instance_name, name.c_str());
  std::fflush(stderr);
}

int64_t roundup(int64_t x, int64_t n) { return (x + n - 1) / n * n; }

// Counts below 1 would make the list set-up write before its array; lock counts and layers
// above 32767 cannot be addressed by the 16-bit links and layer numbers.
bool counts_ok(const int (&c)[8]) {
  for (int i = 0; i < 8; ++i)
    if (c[i] < 1) return false;
  // locks, statelocks, maxtablelocks, layers, objectlocks
  for (int i : {1, 2, 3, 4, 7})
    if (c[i] > SM_MAX_LIST_COUNT) return false;
  return true;
}

// Builds the header for the counts (connections, locks, statelocks, maxtablelocks, layers,
// registrations, rastercolumns, objectlocks); false when a count or the size is refused.
bool build_header(const int (&c)[8], SM_HEADER& h) {
  if (!counts_ok(c)) return false;
  h = SM_HEADER{};
  h.connections = c[0];
  h.locks = c[1];
  h.statelocks = c[2];
  h.maxtablelocks = c[3];
  h.layers = c[4];
  h.registrations = c[5];
  h.rastercolumns = c[6];
  h.objectlocks = c[7];
  int64_t off[14];
  off[0] = SM_HEADER_SIZE;
  off[1] = roundup(off[0] + 80LL * h.connections, 32);
  off[2] = roundup(off[1] + 32LL * h.locks, 4);
  off[3] = roundup(off[2] + 4LL * h.layers, 12);
  off[4] = off[3] + 12LL * h.statelocks;
  off[5] = off[4] + 4LL * h.layers;
  off[6] = roundup(off[5] + 4LL * h.layers, 540);
  off[7] = off[6] + 540LL * h.registrations;
  off[8] = off[7] + h.rastercolumns;
  off[9] = off[8] + 4LL * h.rastercolumns;
  off[10] = roundup(off[9] + 4LL * h.rastercolumns, 12);
  off[11] = roundup(off[10] + 12LL * h.maxtablelocks, 20);
  off[12] = off[11] + 20LL * (h.objectlocks + 1);
  if (off[12] > INT32_MAX) return false;
  int32_t* words[] = {&h.off_pinfo,        &h.off_area_locks,    &h.off_layer_slots,
                      &h.off_state_locks,  &h.off_layer_stamps,  &h.off_layer_fids,
                      &h.off_registrations, &h.off_raster_in_use, &h.off_raster_ids,
                      &h.off_band_ids,     &h.off_table_locks,   &h.off_object_locks,
                      &h.total_size};
  for (int i = 0; i < 13; ++i) *words[i] = static_cast<int32_t>(off[i]);
  h.state_head = h.registration_head = h.table_head = h.object_head = -2;
  return true;
}

void set_pointers(SM_HANDLE* h, unsigned char* base) {
  auto* hdr = reinterpret_cast<SM_HEADER*>(base);
  h->header = hdr;
  h->size = static_cast<uint32_t>(hdr->total_size);
  h->pinfo = reinterpret_cast<SM_PINFO*>(base + hdr->off_pinfo);
  h->area_locks = reinterpret_cast<SM_AREA_LOCK*>(base + hdr->off_area_locks);
  h->layer_slots = base + hdr->off_layer_slots;
  h->state_locks = reinterpret_cast<SM_STATE_LOCK*>(base + hdr->off_state_locks);
  h->layer_stamps = base + hdr->off_layer_stamps;
  h->layer_fids = base + hdr->off_layer_fids;
  h->registrations = reinterpret_cast<SM_REGISTRATION*>(base + hdr->off_registrations);
  h->raster_in_use = base + hdr->off_raster_in_use;
  h->raster_ids = base + hdr->off_raster_ids;
  h->band_ids = base + hdr->off_band_ids;
  h->table_locks = reinterpret_cast<SM_TABLE_LOCK*>(base + hdr->off_table_locks);
  h->object_locks = reinterpret_cast<SM_OBJECT_LOCK*>(base + hdr->off_object_locks);
  for (auto& held : h->held) held = 0;
  h->pid = static_cast<int32_t>(getpid());
  h->scan_cursor = -1;
  h->guard.state = SM_GUARD_FREE;
}

// A header read from an existing segment must describe arrays inside it.
bool header_fits(const SM_HEADER* hdr, size_t size) {
  if (size < SM_HEADER_SIZE || hdr->total_size < SM_HEADER_SIZE || static_cast<size_t>(hdr->total_size) > size)
    return false;
  const int c[8] = {hdr->connections, hdr->locks, hdr->statelocks, hdr->maxtablelocks,
                    hdr->layers, hdr->registrations, hdr->rastercolumns, hdr->objectlocks};
  SM_HEADER expected;
  return build_header(c, expected) && expected.total_size == hdr->total_size &&
         expected.off_object_locks == hdr->off_object_locks && expected.off_pinfo == hdr->off_pinfo;
}

void chain_list(unsigned char* base, int stride, int next_offset, int count) {
  for (int i = 0; i < count; ++i)
    sm_put16(base + stride * i + next_offset, static_cast<int16_t>(i + 1 < count ? i + 1 : -2));
}

// Step 9 of creation: the free lists, every layer number free (a private table, too, is seeded
// from the catalogue's layers, so that a direct connection can make a layer).
void init_lists(SM_HANDLE* h) {
  const SM_HEADER* hdr = h->header;
  for (int i = 0; i < hdr->locks; ++i)
    h->area_locks[i].next = static_cast<int16_t>(i + 1 < hdr->locks ? i + 1 : 0);
  for (int j = 0; j < hdr->layers; ++j) {
    sm_set_layer_number(h, j, 0);
    sm_set_layer_head(h, j, 0);
  }
  chain_list(reinterpret_cast<unsigned char*>(h->state_locks), 12, 8, hdr->statelocks);
  chain_list(reinterpret_cast<unsigned char*>(h->table_locks), 12, 8, hdr->maxtablelocks);
  chain_list(reinterpret_cast<unsigned char*>(h->object_locks), 20, 16, hdr->objectlocks);
}

void close_mutexes(SM_HANDLE* h, bool remove_names) {
  for (int i = 0; i < SM_MUTEX_COUNT; ++i) {
    if (h->mutexes[i] == nullptr) continue;
    OS_mutex_close(h->mutexes[i]);
    h->mutexes[i] = nullptr;
    if (remove_names) OS_mutex_remove(sm_object_name(h, kMutexes[i].part).c_str());
  }
}

void close_guard(SM_HANDLE* h, bool remove_names) {
  OS_mutex_close(h->guard.mutex);
  OS_event_close(h->guard.no_readers);
  h->guard.mutex = nullptr;
  h->guard.no_readers = nullptr;
  if (remove_names) {
    OS_mutex_remove(sm_object_name(h, "rwguard_mutex").c_str());
    OS_event_remove(sm_object_name(h, "rwno_readers_event").c_str());
  }
}

bool copy_instance_name(SM_HANDLE* h, const char* name) {
  if (name == nullptr || std::strlen(name) >= sizeof h->instance_name) return false;
  std::strcpy(h->instance_name, name);
  return true;
}

SM_HANDLE* new_handle() {
  auto* h = static_cast<SM_HANDLE*>(std::calloc(1, sizeof(SM_HANDLE)));
  if (h != nullptr) h->segment_holder = h->listener_claim = -1;
  return h;
}

void free_handle(SM_HANDLE* h) {
  OS_segment_release(h->listener_claim);
  std::free(h);
}

// Names left by an instance whose processes all ended (the segment itself first); a name that
// another account holds is left alone.
void remove_instance_names(const SM_HANDLE* h) {
  auto remove_ours = [h](const std::string& name) {
    if (OS_segment_owned(name.c_str()) == 1) OS_segment_remove(name.c_str());
  };
  remove_ours(sm_object_name(h, "shared_memory"));
  for (const MutexName& m : kMutexes) remove_ours(sm_object_name(h, m.part));
  remove_ours(sm_object_name(h, "rwguard_mutex"));
  remove_ours(sm_object_name(h, "rwno_readers_event"));
}

// Opens the named mutexes and the guard of an existing segment: false when one is missing.
bool open_named_objects(SM_HANDLE* h) {
  for (int i = 0; i < SM_MUTEX_COUNT; ++i)
    if (OS_mutex_open(sm_object_name(h, kMutexes[i].part).c_str(), &h->mutexes[i]) != 0) return false;
  return OS_mutex_open(sm_object_name(h, "rwguard_mutex").c_str(), &h->guard.mutex) == 0 &&
         OS_event_open(sm_object_name(h, "rwno_readers_event").c_str(), &h->guard.no_readers) == 0;
}

// The segment of a listener that died, kept by its servers: taken over as it stands when its
// header has the counts asked for. 0, or SM_SEGMENT_EXISTS when it cannot be taken over.
int adopt_segment(SM_HANDLE* h, const SM_HEADER& wanted) {
  void* base = nullptr;
  size_t size = 0;
  if (OS_segment_open(sm_object_name(h, "shared_memory").c_str(), &base, &size, &h->segment_holder) != 0) {
    if (errno == EPERM) report_foreign_object(h, sm_object_name(h, "shared_memory"));
    return SM_SEGMENT_EXISTS;
  }
  const auto* hdr = static_cast<const SM_HEADER*>(base);
  if (!header_fits(hdr, size) || hdr->total_size != wanted.total_size || hdr->connections != wanted.connections ||
      hdr->objectlocks != wanted.objectlocks || hdr->registrations != wanted.registrations) {
    std::fprintf(stderr, "instance %s: the running servers' shared memory has other sizes\n", h->instance_name);
    OS_segment_unmap(base, size);
    OS_segment_release(h->segment_holder);
    h->segment_holder = -1;
    return SM_SEGMENT_EXISTS;
  }
  h->header = static_cast<SM_HEADER*>(base);
  h->size = static_cast<uint32_t>(size);
  if (!open_named_objects(h)) {
    sm_log_system_error("open mutex");
    close_guard(h, false);
    close_mutexes(h, false);
    OS_segment_unmap(base, size);
    OS_segment_release(h->segment_holder);
    h->segment_holder = -1;
    return SM_MUTEX_FAILURE;
  }
  set_pointers(h, static_cast<unsigned char*>(base));
  h->owns_names = 1;
  h->adopted = 1;
  return 0;
}

// The listener's claim on the instance. With a key file: its lock, and the key a listener that
// died left in it; without: the named claim object. 0, SM_SEGMENT_EXISTS (another listener
// lives) or SM_MUTEX_FAILURE (the claim cannot be had; a message says why).
int claim_instance(SM_HANDLE* h, std::string* previous_key) {
  const std::string path = key_file_path(h->instance_name);
  if (!path.empty()) {
    const int fd = open_key_file(path, true);
    if (fd < 0) {
      if (errno != EPERM) sm_log_system_error("open instance key file");
      return SM_MUTEX_FAILURE;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const bool held = errno == EWOULDBLOCK;
      if (!held) sm_log_system_error("lock instance key file");
      close(fd);
      return held ? SM_SEGMENT_EXISTS : SM_MUTEX_FAILURE;
    }
    h->listener_claim = fd;
    h->claim_is_key_file = 1;
    *previous_key = read_key(fd);
    return 0;
  }
  const std::string name = sm_object_name(h, "listener");
  const int claim = OS_segment_claim(name.c_str(), &h->listener_claim);
  if (claim == OS_SEGMENT_EXISTS) return SM_SEGMENT_EXISTS;
  if (claim == 0) return 0;
  if (errno == EPERM) {
    report_foreign_object(h, name);
    std::fprintf(stderr, "instance %s: without a home (GVBHOME with an etc folder) its names carry no key\n",
                 h->instance_name);
  } else {
    sm_log_system_error("claim instance");
  }
  return SM_MUTEX_FAILURE;
}

// A server reads the key its listener wrote: false when the key file is there but may not be
// trusted (a message names it).
bool read_instance_key(SM_HANDLE* h) {
  const std::string path = key_file_path(h->instance_name);
  if (path.empty()) return true;
  const int fd = open_key_file(path, false);
  if (fd < 0) return errno == ENOENT;
  set_key(h, read_key(fd));
  close(fd);
  return true;
}

int finish_master(SM_HANDLE* h, void* instance, CODEPAGE_RECORD* codepage, SM_HANDLE** handle) {
  h->codepage = codepage;
  h->instance = instance;
  *handle = h;
  return 0;
}

}  // namespace

// A part that no other account can know before the objects exist, so none can make them first.
std::string sm_object_name(const SM_HANDLE* h, const char* part) {
  std::string name = std::string("GVB_") + SM_RELEASE_TEXT + "_" + h->instance_name + "_rizez_" + part;
  if (h->name_key[0] != '\0') name += std::string("_") + h->name_key;
  return name;
}

bool sm_random_hex(size_t bytes, std::string* text) {
  std::string random(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(random.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  text->clear();
  for (const char byte : random) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
    *text += digits;
  }
  return true;
}


int sm_private_mode() { return g_private_mode.load() ? 1 : 0; }

void sm_log_system_error(const char* call) {
  const int saved = errno;
  std::fprintf(stderr, "%s: %s (errno %d)\n", call, std::strerror(saved), saved);
  std::fflush(stderr);
  errno = saved;
}

extern "C" {

int64_t SM_segment_size(int connections, int locks, int statelocks, int maxtablelocks, int layers,
                        int registrations, int rastercolumns, int objectlocks) {
  const int c[8] = {connections, locks, statelocks, maxtablelocks, layers, registrations, rastercolumns, objectlocks};
  SM_HEADER h;
  return build_header(c, h) ? h.total_size : -1;
}

int SM_master_create(void* instance, const char* instance_name, const char* temp_dir, int connections,
                     int locks, int statelocks, int maxtablelocks, int layers, int registrations,
                     int rastercolumns, int objectlocks, CODEPAGE_RECORD* codepage, SM_HANDLE** handle) {
  if (handle == nullptr) return GVB_INVALID_POINTER;
  *handle = nullptr;
  const int check = sm_hooks()->has_dbs_tables(instance);
  if (check != kNoTableCheck) return check == 0 ? SM_NO_DBS_TABLES_CHECK : check;
  const int c[8] = {connections, locks, statelocks, maxtablelocks, layers, registrations, rastercolumns, objectlocks};
  SM_HEADER header;
  if (!build_header(c, header)) return GVB_INVALID_PARAM_VALUE;
  SM_HANDLE* h = new_handle();
  if (h == nullptr) return GVB_SERVER_NO_MEMORY;
  if (!copy_instance_name(h, instance_name)) {
    std::free(h);
    return GVB_INVALID_PARAM_VALUE;
  }
  // One living listener per instance: its claim goes with its process, however it ends.
  std::string previous_key;
  int rc = claim_instance(h, &previous_key);
  if (rc != 0) {
    free_handle(h);
    return rc;
  }
  if (!previous_key.empty()) {
    // A listener that died left its key: its servers may still keep the segment.
    set_key(h, previous_key);
    const std::string old_segment = sm_object_name(h, "shared_memory");
    if (OS_segment_in_use(old_segment.c_str())) {
      rc = adopt_segment(h, header);
      if (rc == 0) return finish_master(h, instance, codepage, handle);
      if (OS_segment_owned(old_segment.c_str()) == 1) {
        free_handle(h);
        return rc;
      }
    } else {
      std::fprintf(stderr, "instance %s: removing the shared memory left by ended processes\n", instance_name);
      remove_instance_names(h);
    }
  }
  void* base = nullptr;
  std::string segment;
  for (int attempt = 0;; ++attempt) {
    if (h->claim_is_key_file) {
      std::string key;
      if (!new_key(&key) || !write_key(h->listener_claim, key)) {
        sm_log_system_error("instance key file");
        free_handle(h);
        return SM_MUTEX_FAILURE;
      }
      set_key(h, key);
    }
    segment = sm_object_name(h, "shared_memory");
    rc = OS_segment_create(segment.c_str(), static_cast<size_t>(header.total_size), &base, &h->segment_holder);
    if (rc != OS_SEGMENT_EXISTS) break;
    if (h->claim_is_key_file) {
      if (attempt < 3) continue;  // a fresh name taken: another key
      report_foreign_object(h, segment);
      break;
    }
    if (OS_segment_owned(segment.c_str()) != 1) {
      report_foreign_object(h, segment);
      break;
    }
    if (OS_segment_in_use(segment.c_str())) {
      // Its listener died (the claim was free) while servers of it still run.
      rc = adopt_segment(h, header);
      if (rc != 0) {
        free_handle(h);
        return rc;
      }
      return finish_master(h, instance, codepage, handle);
    }
    // No process keeps it: what a listener and its servers left when they all ended.
    std::fprintf(stderr, "instance %s: removing the shared memory left by ended processes\n", instance_name);
    remove_instance_names(h);
    rc = OS_segment_create(segment.c_str(), static_cast<size_t>(header.total_size), &base, &h->segment_holder);
    if (rc == OS_SEGMENT_EXISTS) report_foreign_object(h, segment);
    break;
  }
  if (rc == OS_SEGMENT_EXISTS) {
    free_handle(h);
    return SM_MUTEX_FAILURE;
  }
  if (rc != 0) {
    sm_log_system_error("shm_open");
    free_handle(h);
    return GVB_SERVER_NO_MEMORY;
  }
  std::memcpy(base, &header, sizeof header);
  h->owns_names = 1;
  for (int i = 0; i < SM_MUTEX_COUNT; ++i) {
    if (OS_mutex_create(sm_object_name(h, kMutexes[i].part).c_str(), &h->mutexes[i]) != 0) {
      if (errno == EEXIST || errno == EPERM) report_foreign_object(h, sm_object_name(h, kMutexes[i].part));
      sm_log_system_error("create mutex");
      close_mutexes(h, true);
      OS_segment_unmap(base, header.total_size);
      OS_segment_release(h->segment_holder);
      OS_segment_remove(segment.c_str());
      free_handle(h);
      return SM_MUTEX_FAILURE;
    }
  }
  h->header = static_cast<SM_HEADER*>(base);
  h->size = static_cast<uint32_t>(header.total_size);
  // The guard: its mutex not owned, its no-readers event set.
  if (OS_mutex_create(sm_object_name(h, "rwguard_mutex").c_str(), &h->guard.mutex) != 0 ||
      OS_event_create(sm_object_name(h, "rwno_readers_event").c_str(), 1, &h->guard.no_readers) != 0) {
    sm_log_system_error("create guard");
    SM_master_destroy(h);
    return SM_MUTEX_FAILURE;
  }
  set_pointers(h, static_cast<unsigned char*>(base));
  h->codepage = codepage;
  h->instance = instance;
  init_lists(h);
  *handle = h;
  return 0;
}

void SM_master_destroy(SM_HANDLE* h) {
  if (h == nullptr) return;
  close_guard(h, h->owns_names != 0);
  OS_segment_unmap(h->header, h->size);
  OS_segment_release(h->segment_holder);
  if (h->owns_names) OS_segment_remove(sm_object_name(h, "shared_memory").c_str());
  close_mutexes(h, h->owns_names != 0);
  if (h->owns_names && h->claim_is_key_file) {
    // No key left: the next listener makes a new one.
    if (ftruncate(h->listener_claim, 0) != 0) sm_log_system_error("instance key file");
  } else if (h->owns_names) {
    OS_segment_remove(sm_object_name(h, "listener").c_str());
  }
  free_handle(h);
}

int SM_master_adopted(const SM_HANDLE* h) { return h != nullptr && h->adopted != 0 ? 1 : 0; }

int SM_server_open(void* instance, const char* instance_name, const char* temp_dir, int threaded_mode,
                   CODEPAGE_RECORD* codepage, SM_HANDLE** handle) {
  if (handle == nullptr) return GVB_INVALID_POINTER;
  *handle = nullptr;
  if (threaded_mode) return GVB_PROTOCOL_UNSUPPORTED;
  SM_HANDLE* h = new_handle();
  if (h == nullptr) return GVB_SERVER_NO_MEMORY;
  if (!copy_instance_name(h, instance_name)) {
    std::free(h);
    return GVB_SERVER_NO_MEMORY;
  }
  if (!read_instance_key(h)) {
    std::free(h);
    return GVB_SERVER_NO_MEMORY;
  }
  void* base = nullptr;
  size_t size = 0;
  if (OS_segment_open(sm_object_name(h, "shared_memory").c_str(), &base, &size, &h->segment_holder) != 0) {
    if (errno == EPERM) report_foreign_object(h, sm_object_name(h, "shared_memory"));
    sm_log_system_error("shm_open");
    std::free(h);
    return GVB_SERVER_NO_MEMORY;
  }
  if (!header_fits(static_cast<SM_HEADER*>(base), size)) {
    std::fprintf(stderr, "shared memory of instance %s: header does not describe the segment\n", instance_name);
    OS_segment_unmap(base, size);
    OS_segment_release(h->segment_holder);
    std::free(h);
    return GVB_SERVER_NO_MEMORY;
  }
  h->header = static_cast<SM_HEADER*>(base);
  h->size = static_cast<uint32_t>(size);
  for (int i = 0; i < SM_MUTEX_COUNT; ++i) {
    if (OS_mutex_open(sm_object_name(h, kMutexes[i].part).c_str(), &h->mutexes[i]) != 0) {
      sm_log_system_error("open mutex");
      close_mutexes(h, false);
      OS_segment_unmap(base, size);
      OS_segment_release(h->segment_holder);
      std::free(h);
      return SM_MUTEX_FAILURE;
    }
  }
  set_pointers(h, static_cast<unsigned char*>(base));
  h->size = static_cast<uint32_t>(size);
  if (OS_mutex_open(sm_object_name(h, "rwguard_mutex").c_str(), &h->guard.mutex) != 0 ||
      OS_event_open(sm_object_name(h, "rwno_readers_event").c_str(), &h->guard.no_readers) != 0) {
    sm_log_system_error("open guard");
    SM_server_close(h);
    return -1;
  }
  h->codepage = codepage;
  h->instance = instance;
  *handle = h;
  return 0;
}

int SM_local_server_open(int ignored, int connections, int locks, int statelocks, int maxtablelocks,
                         int layers, int registrations, int rastercolumns, int objectlocks,
                         CODEPAGE_RECORD* codepage, SM_HANDLE** handle) {
  if (handle == nullptr) return GVB_INVALID_POINTER;
  *handle = nullptr;
  const int c[8] = {connections, locks, statelocks, maxtablelocks, layers, registrations, rastercolumns, objectlocks};
  SM_HEADER header;
  if (!build_header(c, header)) return GVB_INVALID_PARAM_VALUE;
  SM_HANDLE* h = new_handle();
  if (h == nullptr) return GVB_SERVER_NO_MEMORY;
  auto* base = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(header.total_size)));
  if (base == nullptr) {
    std::free(h);
    return GVB_SERVER_NO_MEMORY;
  }
  std::memcpy(base, &header, sizeof header);
  set_pointers(h, base);
  h->codepage = codepage;
  h->private_table = 1;
  init_lists(h);
  g_private_mode.store(true);
  *handle = h;
  return 0;
}

void SM_server_close(SM_HANDLE* h) {
  if (h == nullptr) return;
  if (h->private_table) {
    std::free(h->header);
    std::free(h);
    return;
  }
  for (int i = 0; i < SM_MUTEX_COUNT; ++i)
    if (h->held[i]) sm_mutex_unlock(h, kMutexes[i].number);
  if (h->guard.mutex != nullptr || h->guard.no_readers != nullptr) {
    if (h->guard.state != SM_GUARD_FREE) sm_guard_release(h);
    close_guard(h, false);
  }
  OS_segment_unmap(h->header, h->size);
  OS_segment_release(h->segment_holder);
  close_mutexes(h, false);
  std::free(h);
}

int sm_mutex_lock(SM_HANDLE* h, int number) {
  if (sm_private_mode()) return 0;
  const int i = creation_index(number);
  if (h == nullptr || i < 0 || h->mutexes[i] == nullptr) return -1;
  const int rc = OS_mutex_lock(h->mutexes[i]);
  if (rc < 0) {
    sm_log_system_error("lock mutex");
    return -1;
  }
  h->held[i] = 1;  // taken, also from a holder that ended
  return 0;
}

int sm_mutex_unlock(SM_HANDLE* h, int number) {
  if (sm_private_mode()) return 0;
  const int i = creation_index(number);
  if (h == nullptr || i < 0 || h->mutexes[i] == nullptr) return -1;
  const int rc = OS_mutex_unlock(h->mutexes[i]);
  h->held[i] = 0;
  if (rc != 0) {
    sm_log_system_error("unlock mutex");
    return -1;
  }
  return 0;
}

int sm_guard_acquire(SM_HANDLE* h, int mode) {
  if (sm_private_mode()) return 0;
  if (h == nullptr || h->guard.mutex == nullptr) return -1;
  SubPrograms_StopHandling(0);
  if (mode == SM_GUARD_READ) {
    if (OS_mutex_lock(h->guard.mutex) < 0) {
      sm_log_system_error("lock guard");
      SubPrograms_StopHandling(1);
      return -1;
    }
    if (++h->header->readers == 1 && OS_event_reset(h->guard.no_readers) != 0) {
      --h->header->readers;
      OS_mutex_unlock(h->guard.mutex);
      SubPrograms_StopHandling(1);
      return -1;
    }
    OS_mutex_unlock(h->guard.mutex);
  } else if (mode == SM_GUARD_WRITE) {
    SubPrograms_StopHandling(1);  // a stop may come while this process waits
    const int rc = OS_mutex_lock_with_event(h->guard.mutex, h->guard.no_readers);
    if (rc < 0) {
      sm_log_system_error("lock guard");
      return -1;
    }
    SubPrograms_StopHandling(0);
  } else {
    SubPrograms_StopHandling(1);
    return GVB_INVALID_PARAM_VALUE;
  }
  h->guard.state = mode;
  return 0;
}

int sm_guard_release(SM_HANDLE* h) {
  if (sm_private_mode()) return 0;
  if (h == nullptr) return -1;
  if (h->guard.state == SM_GUARD_READ) {
    if (OS_mutex_lock(h->guard.mutex) < 0) return -1;
    if (--h->header->readers <= 0) {
      h->header->readers = 0;
      if (OS_event_set(h->guard.no_readers) != 0) {
        OS_mutex_unlock(h->guard.mutex);
        return -1;
      }
    }
    OS_mutex_unlock(h->guard.mutex);
  } else if (h->guard.state == SM_GUARD_WRITE) {
    OS_mutex_unlock(h->guard.mutex);
  } else {
    return 0;
  }
  SubPrograms_StopHandling(1);
  h->guard.state = SM_GUARD_FREE;
  return 0;
}

int SM_shared_mutex_lock(SM_HANDLE* h) { return sm_mutex_lock(h, SM_LOCK_SHARED); }
int SM_shared_mutex_unlock(SM_HANDLE* h) { return sm_mutex_unlock(h, SM_LOCK_SHARED); }

SM_PINFO* SM_pinfo_find(SM_HANDLE* h, int pid) {
  if (h == nullptr) return nullptr;
  for (int i = 0; i < h->header->connections; ++i)
    if (h->pinfo[i].pid == pid) return &h->pinfo[i];
  return nullptr;
}

SM_PINFO* SM_pinfo_find_by_server(SM_HANDLE* h, int pid) { return SM_pinfo_find(h, pid); }

int SM_pinfo_add(SM_HANDLE* h, int pid) {
  if (h == nullptr) return -1;
  // Servers start at once (the listener serves each peer on a thread of its own): a free entry is
  // taken by turning its pid from 0 to ours in one step, so two never take the same one.
  for (int i = 0; i < h->header->connections; ++i) {
    SM_PINFO* entry = &h->pinfo[i];
    int32_t free_pid = 0;
    if (!std::atomic_ref<int32_t>(entry->pid).compare_exchange_strong(free_pid, pid)) continue;
    std::memset(reinterpret_cast<char*>(entry) + sizeof entry->pid, 0, sizeof *entry - sizeof entry->pid);
    entry->server_id = pid;
    entry->start_time = static_cast<int32_t>(time(nullptr));
    std::atomic_ref<int32_t>(h->header->pinfo_in_use).fetch_add(1);
    return 0;
  }
  return -1;
}

int SM_pinfo_delete(SM_HANDLE* h, int pid) {
  if (pid == 0) return -1;  // pid 0 marks free entries
  SM_PINFO* entry = SM_pinfo_find(h, pid);
  if (entry == nullptr) return -1;
  std::atomic_ref<int32_t>(h->header->pinfo_in_use).fetch_sub(1);
  std::atomic_ref<int32_t>(entry->pid).store(0);
  return 0;
}

int SM_pinfo_update(SM_HANDLE* h, const SM_PINFO* record) {
  if (record == nullptr || record->pid == 0) return SM_PINFO_NOT_FOUND;
  SM_PINFO* entry = SM_pinfo_find(h, record->pid);
  if (entry == nullptr) return SM_PINFO_NOT_FOUND;
  if (entry != record) std::memmove(entry, record, sizeof *entry);
  return 0;
}

int SM_pinfo_scan(SM_HANDLE* h, int operation, SM_PINFO* out) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  if (operation == 3) {
    h->scan_cursor = -1;
    return 0;
  }
  if (operation != 1 && operation != 2) return 0;
  if (operation == 1) h->scan_cursor = 0;
  if (h->scan_cursor < 0) return SM_SCAN_NOT_OPEN;
  for (int i = h->scan_cursor; i < h->header->connections; ++i) {
    if (h->pinfo[i].pid == 0) continue;
    if (out != nullptr) std::memcpy(out, &h->pinfo[i], sizeof *out);
    h->scan_cursor = i + 1;
    return 0;
  }
  h->scan_cursor = -1;
  return SM_SCAN_END;
}

int SM_convert(void) { return 0; }

}  // extern "C"
