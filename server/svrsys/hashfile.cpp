// File-backed hash table: slots grouped into pages, pages cached in a few slots of memory and
// written back when evicted (and, for a persistent table, when closed).
#include "svrsys/hashfile.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A value of zero or below in either setting stands for its default, 1024 bytes or 31 slots. Both
// are read when htopen creates a table; a table opened from its file takes its sizes from the
// header.
int g_page_size = 1024;
int g_cache_max = 31;

// One page_state byte tells where a page is: kNeverWritten, kOnDisk, or else the number of the
// cache slot that holds it, with kModified added once it must be written back. A modified page in
// slot 3 reads 0x43.
constexpr unsigned char kNeverWritten = 0x20;
constexpr unsigned char kOnDisk = 0x80;
constexpr unsigned char kModified = 0x40;
constexpr unsigned char kSlotMask = 0x1f;

struct CacheSlot {
  int32_t page = -1;
  std::vector<unsigned char> records;
  // One byte per record: 0 is an empty slot, 1 a record with no later duplicate linked, 2 to 254
  // the distance to the next duplicate plus one, and 255 a distance of 254 or more, which
  // find_next has to search.
  std::vector<unsigned char> status;
};

}  // namespace

struct HTABLE {
  char path[128] = {0};
  int32_t mode = 0;
  int32_t cont_slot = -1;   // slot of the record the last find copied; -1: nothing found
  int32_t cache_count = 0;
  int32_t key_matched = 0;
  // The key is the first key_length bytes of the record.
  int32_t key_length = 0;
  int32_t record_size = 0;
  int32_t per_page = 0;
  int32_t pages = 0;
  int32_t slots = 0;
  int32_t next_cache = 0;
  int32_t end_of_dups = 0;
  std::vector<unsigned char> page_state;
  FILE* file = nullptr;
  std::vector<CacheSlot> cache;
  int32_t pinned_page = -1;  // page of a remembered duplicate while inserting
};

namespace {

// A page is stored as its records followed by one status byte for each, hence record_size + 1: ten
// records of 100 bytes take 1010 bytes, so page 2 begins 2020 bytes after the header.
long page_offset(const HTABLE& t, int page) {
  return HT_HEADER_SIZE + static_cast<long>(page) * t.per_page * (t.record_size + 1);
}

void write_page(HTABLE& t, int page, const CacheSlot& slot) {
  std::fseek(t.file, page_offset(t, page), SEEK_SET);
  std::fwrite(slot.records.data(), 1, slot.records.size(), t.file);
  std::fwrite(slot.status.data(), 1, slot.status.size(), t.file);
}

// Returns the cache slot that holds the page, evicting another page in turn when it is not cached.
// The reference, and a pointer taken from it, is good only until another page is loaded, which may
// reuse the slot.
CacheSlot& load_page(HTABLE& t, int page) {
  unsigned char state = t.page_state[page];
  if (state != kNeverWritten && state != kOnDisk) return t.cache[state & kSlotMask];
  int index = t.next_cache;
  // Passing over the pinned page spares insert a reload when it comes back to link the duplicate;
  // with a single cache slot there is no other choice.
  if (t.cache_count > 1 && t.cache[index].page >= 0 && t.cache[index].page == t.pinned_page)
    index = (index + 1) % t.cache_count;
  t.next_cache = (index + 1) % t.cache_count;
  CacheSlot& slot = t.cache[index];
  if (slot.page >= 0) {
    if (t.page_state[slot.page] & kModified) write_page(t, slot.page, slot);
    // A page that was loaded but not modified gets this mark too, even if the file never received
    // it; reading it back then finds zeros or a short read, both of which mean empty slots.
    t.page_state[slot.page] = kOnDisk;
  }
  std::fill(slot.records.begin(), slot.records.end(), 0);
  std::fill(slot.status.begin(), slot.status.end(), 0);
  if (state == kOnDisk) {  // a short read leaves the rest empty
    std::fseek(t.file, page_offset(t, page), SEEK_SET);
    if (std::fread(slot.records.data(), 1, slot.records.size(), t.file) == slot.records.size())
      (void)!std::fread(slot.status.data(), 1, slot.status.size(), t.file);
  }
  slot.page = page;
  t.page_state[page] = static_cast<unsigned char>(index);
  return slot;
}

unsigned char* record_at(HTABLE& t, int s) {
  CacheSlot& slot = load_page(t, s / t.per_page);
  return slot.records.data() + static_cast<size_t>(s % t.per_page) * t.record_size;
}

unsigned char status_at(HTABLE& t, int s) { return load_page(t, s / t.per_page).status[s % t.per_page]; }

void set_status(HTABLE& t, int s, unsigned char value) {
  int page = s / t.per_page;
  load_page(t, page).status[s % t.per_page] = value;
  // The mark has to follow load_page, which overwrites the state byte with the slot number.
  // Without it the change would be lost when the page is evicted.
  t.page_state[page] |= kModified;
}

void store_record(HTABLE& t, int s, const void* record) {
  std::memcpy(record_at(t, s), record, t.record_size);
  t.page_state[s / t.per_page] |= kModified;
}

bool key_matches(HTABLE& t, int s, const void* record) {
  return std::memcmp(record_at(t, s), record, t.key_length) == 0;
}

// Takes the key as one base-256 number modulo the slot count, reduced at each byte: key bytes 1
// and 2 with 101 slots give 258 % 101 = 56. The result depends on the slot count, so a reopened
// table must keep the one it was made with.
int hash_of(const HTABLE& t, const void* record) {
  uint32_t h = 0;
  const unsigned char* key = static_cast<const unsigned char*>(record);
  for (int i = 0; i < t.key_length; ++i) h = (h * 256u + key[i]) % static_cast<uint32_t>(t.slots);
  return static_cast<int>(h);
}

// The first slot at or after start (in probe order, never passing the home slot) whose record
// has the key: its number, -1 when an empty slot or the home slot comes first.
int probe_for_key(HTABLE& t, int start, int home, const void* record) {
  int s = start;
  do {
    // Used slots are not emptied again, so an empty one ends the search. Testing it first also
    // keeps a key of zero bytes from matching a cleared slot.
    if (status_at(t, s) == 0) return -1;
    if (key_matches(t, s, record)) return s;
    s = (s + 1) % t.slots;
  } while (s != home);
  return -1;
}

// Probes linearly from the home slot and returns the slot number plus one, 0 when the key exists
// and neither replacing nor duplicates are allowed, or -1 when the table is full.
int insert(HTABLE& t, const void* record) {
  int home = hash_of(t, record);
  int s = home, duplicate = -1;
  do {
    if (status_at(t, s) == 0) {
      store_record(t, s, record);
      set_status(t, s, 1);
      if (duplicate >= 0) {
        int distance = (s - duplicate + t.slots) % t.slots;
        // Links the last duplicate passed to the new record: from slot 5 to slot 8 the distance is
        // 3 and the status becomes 4. Larger distances are capped at 255.
        set_status(t, duplicate, static_cast<unsigned char>(std::min(distance + 1, 255)));
      }
      t.pinned_page = -1;
      return s + 1;
    }
    if (key_matches(t, s, record)) {
      if (t.mode & HT_REPLACE) {
        store_record(t, s, record);
        return s + 1;
      }
      if (!(t.mode & HT_DUPLICATES)) return 0;
      duplicate = s;
      t.pinned_page = s / t.per_page;
    }
    s = (s + 1) % t.slots;
  } while (s != home);
  t.pinned_page = -1;
  return -1;
}

// Copies the first match over the caller's record and remembers its slot for find_next. On a miss
// the record stays as it was, and find_next answers 0.
int find(HTABLE& t, void* record) {
  int home = hash_of(t, record);
  int s = probe_for_key(t, home, home, record);
  t.end_of_dups = 0;
  t.cont_slot = s;
  if (s < 0) return 0;
  std::memcpy(record, record_at(t, s), t.record_size);
  t.end_of_dups = status_at(t, s) < 2;
  return s + 1;
}

// Continues from the slot of the last find or find_next. The caller's record must still hold the
// key, because a status of 255 makes it search by that key again.
int find_next(HTABLE& t, void* record) {
  if (t.cont_slot < 0) return 0;
  if (t.end_of_dups) return -2;
  int current = t.cont_slot;
  unsigned char st = status_at(t, current);
  int next;
  if (st == 255) {
    next = probe_for_key(t, (current + 1) % t.slots, hash_of(t, record), record);
    if (next < 0) {
      t.end_of_dups = 1;
      return 0;
    }
  } else {
    // Undoes the plus one of insert: status 4 at slot 5 leads to slot 8, wrapping at the end of
    // the table.
    next = (current + st - 1) % t.slots;
  }
  std::memcpy(record, record_at(t, next), t.record_size);
  t.cont_slot = next;
  // The last duplicate has already been copied when this answers 0; a further call answers -2.
  if (status_at(t, next) < 2) {
    t.end_of_dups = 1;
    return 0;
  }
  return next + 1;
}

void put32(unsigned char* out, int32_t v) { std::memcpy(out, &v, 4); }
int32_t get32(const unsigned char* in) {
  int32_t v;
  std::memcpy(&v, in, 4);
  return v;
}

// The path fills the first 128 bytes and the fields follow as 4-byte words in the machine's byte
// order. read_header picks them by fixed offsets, such as 144 for key_length, the fifth word, so
// their order must not change.
void write_header(HTABLE& t) {
  unsigned char header[HT_HEADER_SIZE] = {0};
  std::memcpy(header, t.path, sizeof t.path);
  const int32_t fields[] = {t.mode,  t.cont_slot, t.cache_count, t.key_matched, t.key_length, t.record_size,
                            t.per_page, t.pages,   t.slots,       t.next_cache,  t.end_of_dups};
  for (size_t i = 0; i < std::size(fields); ++i) put32(header + 128 + 4 * i, fields[i]);
  // The last three words are memory references; they mean nothing in the file.
  std::fseek(t.file, 0, SEEK_SET);
  std::fwrite(header, 1, sizeof header, t.file);
}

// Accepts a file only under the path it was closed with and with sizes that agree with each other;
// otherwise htopen creates the table anew.
bool read_header(HTABLE& t, const char* path) {
  unsigned char header[HT_HEADER_SIZE];
  if (std::fread(header, 1, sizeof header, t.file) != sizeof header) return false;
  if (std::strncmp(reinterpret_cast<const char*>(header), path, 128) != 0) return false;
  t.key_length = get32(header + 144);
  t.record_size = get32(header + 148);
  t.per_page = get32(header + 152);
  t.pages = get32(header + 156);
  t.slots = get32(header + 160);
  t.cache_count = get32(header + 136);
  return t.key_length > 0 && t.record_size >= t.key_length && t.per_page > 0 && t.slots > 0 &&
         t.pages == (t.slots - 1) / t.per_page + 1 && t.cache_count > 0 && t.cache_count <= 31;
}

const std::vector<int>& prime_table() {
  static const std::vector<int> table = [] {
    std::vector<int> bases;
    // The bases must ascend, since prime takes the first entry that is large enough.
    for (int base = 100; base <= 100100; base += 1000) bases.push_back(base);
    for (int base : {155100, 201100, 250100, 300100, 400100, 500100, 600100, 700100, 800100, 900100, 1000100,
                     1500100, 2000100, 2500100, 3000100, 3210100})
      bases.push_back(base);
    std::vector<int> primes;
    for (int n : bases) {
      auto is_prime = [](int v) {
        if (v < 2) return false;
        for (int d = 2; d * d <= v; ++d)
          if (v % d == 0) return false;
        return true;
      };
      while (!is_prime(n)) ++n;
      primes.push_back(n);
    }
    return primes;
  }();
  return table;
}

}  // namespace

extern "C" {

// Returns a slot count of at least n. Above the largest table entry it is the square of an entry,
// not a prime: 4000000 gives 2111 * 2111 = 4456321.
int prime(int n) {
  const std::vector<int>& table = prime_table();
  for (int p : table)
    if (p >= n) return p;
  for (int p : table) {
    long long square = static_cast<long long>(p) * p;
    if (square > INT32_MAX) return -1;  // no table of that size can be addressed
    if (square >= n) return static_cast<int>(square);
  }
  return -1;
}

int htsetcache(int cache_slots, int page_size) {
  int previous = (g_cache_max <= 0 ? 31 : g_cache_max) * (g_page_size <= 0 ? 1024 : g_page_size);
  g_cache_max = cache_slots;
  g_page_size = page_size;
  return previous;
}

HTABLE* htopen(const char* path, int mode, int key_length, int record_size, int expected_records) {
  if (!path || std::strlen(path) >= 128 || key_length <= 0 || record_size < key_length) return nullptr;
  auto t = new HTABLE;
  std::snprintf(t->path, sizeof t->path, "%s", path);
  t->mode = mode;
  bool opened = false;
  if (mode & HT_OPEN_EXISTING) {
    t->file = std::fopen(path, "r+b");
    if (t->file && read_header(*t, path)) {
      opened = true;
      t->page_state.assign(t->pages, kOnDisk);
    } else {
      if (t->file) std::fclose(t->file);
      t->file = nullptr;
      t->mode &= ~HT_OPEN_EXISTING;
    }
  }
  if (!opened) {
    int slots = prime(expected_records);
    // A page holds at least one whole record, so per_page cannot become zero.
    int page_size = std::max(g_page_size <= 0 ? 1024 : g_page_size, record_size);
    if (slots <= 0) {
      delete t;
      return nullptr;
    }
    // Computed in double so that a large product cannot overflow before the limit is tested.
    double pages_needed = (static_cast<double>(record_size) * slots - 1) / page_size + 1;
    if (pages_needed * page_size * 4 > 2147483646.0) {
      delete t;
      return nullptr;
    }
    t->key_length = key_length;
    t->record_size = record_size;
    t->slots = slots;
    t->per_page = page_size / record_size;
    t->pages = (slots - 1) / t->per_page + 1;
    // No more cache slots than the data needs: 101 records of 100 bytes in pages of 1024 give 10.
    t->cache_count = std::max(1, std::min(g_cache_max <= 0 ? 31 : g_cache_max, static_cast<int>(pages_needed)));
    t->file = std::fopen(path, "w+b");
    if (!t->file) {
      delete t;
      return nullptr;
    }
    t->page_state.assign(t->pages, kNeverWritten);
  }
  t->cache.resize(t->cache_count);
  for (CacheSlot& slot : t->cache) {
    slot.records.assign(static_cast<size_t>(t->per_page) * t->record_size, 0);
    slot.status.assign(t->per_page, 0);
  }
  return t;
}

int htsearch(HTABLE* table, void* record, int operation) {
  if (!table || !record) return -1;
  HTABLE& t = *table;
  switch (operation) {
    case HT_INSERT: return insert(t, record);
    // Unlike HT_FIND, this neither copies the record nor moves the position find_next continues
    // from.
    case HT_EXISTS: {
      int home = hash_of(t, record);
      int s = probe_for_key(t, home, home, record);
      return s < 0 ? 0 : s + 1;
    }
    case HT_FIND: return find(t, record);
    // The first four bytes of the record carry a slot number counted from 0, so the buffer needs
    // four bytes even for shorter records. The answer is one higher, which makes it the next slot
    // to ask for in a walk through the table.
    case HT_FETCH: {
      int32_t s;
      std::memcpy(&s, record, sizeof s);
      if (s < 0 || s >= t.slots) return -1;
      if (status_at(t, s) == 0) return 0;
      std::memcpy(record, record_at(t, s), t.record_size);
      return s + 1;
    }
    case HT_FIND_NEXT: return find_next(t, record);
    case HT_FIND_OR_INSERT:
      // An existing record overwrites the caller's and gives 0; a miss leaves the caller's record
      // intact for the insert.
      if (find(t, record) > 0) return 0;
      return insert(t, record);
    default: return -1;
  }
}

int htclose(HTABLE* table) {
  if (!table) return 0;
  HTABLE& t = *table;
  if (t.mode & HT_PERSISTENT) {
    CacheSlot empty;
    empty.records.assign(static_cast<size_t>(t.per_page) * t.record_size, 0);
    empty.status.assign(t.per_page, 0);
    for (int page = 0; page < t.pages; ++page) {
      unsigned char state = t.page_state[page];
      // A later open takes every page as kOnDisk, so pages never loaded are written out empty.
      if (state == kNeverWritten) write_page(t, page, empty);
      else if (state != kOnDisk && (state & kModified)) write_page(t, page, t.cache[state & kSlotMask]);
    }
    write_header(t);
    std::fclose(t.file);
  } else {
    std::fclose(t.file);
    std::remove(t.path);
  }
  delete table;
  return 0;
}

}  // extern "C"
