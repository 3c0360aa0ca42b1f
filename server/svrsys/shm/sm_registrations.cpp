/*
 * Keeps the table of registrations that the server processes of an instance share, so that one
 * process sees what another stored. Entries sit in a fixed array at index id - 1, and the cached
 * ones are also linked in index order from a head in the segment header. Callers pass and receive
 * whole records in the client's code page, while the entries hold native text. Nearly all access
 * goes through the read or write guard; the next row id is also protected by the row-id mutex,
 * which is taken after the guard wherever both are needed. Row-id ranges come from an id source
 * when there is one, else from the entry's own counter.
 */
#include "svrsys/shm/sm_internal.h"
#include "svrsys/shm/sm_ids.h"

#include "system/gvb_status.h"
#include "system/gvs_buffer.h"

#include <ctime>
#include <utility>

// Lists are allocated in units of the constant but indexed as REGISTRATION, so the two sizes must
// agree.
static_assert(sizeof(REGISTRATION) == SM_REGISTRATION_RECORD_SIZE);

namespace {

// Copies at most N - 1 bytes and zeroes the rest, so the result is terminated even when the source
// fills its field: a 32-byte field keeps 31 bytes.
template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
  static_assert(N == M);
  std::memset(to, 0, N);
  std::memcpy(to, from, strnlen(from, N - 1));
}

// Ids start at 1 while the array starts at 0, so a valid id is 1 up to the table's capacity. A
// null handle is refused before its header is read.
bool id_ok(const SM_HANDLE* h, int id) { return h != nullptr && id >= 1 && id <= h->header->registrations; }

// The stamp doubles as the membership flag: nonzero exactly while the entry is linked in the list.
// Code that changes one must change the other.
bool cached(const SM_REGISTRATION& e) { return e.last_modified != 0; }

int32_t now() { return static_cast<int32_t>(time(nullptr)); }

// A new stamp for a changed entry: now, but always later than the one before, so that a
// change within the same second is still seen by every connection that cached the old one.
int32_t next_stamp(const SM_REGISTRATION& e) { return e.last_modified >= now() ? e.last_modified + 1 : now(); }

bool convert_text(const SM_HANDLE* h) { return sm_hooks()->conversion_wanted(h->codepage) != 0; }

// The seven text fields of a record or an entry, each converted with its own length.
char* view_name_of(REGISTRATION& r) { return r.imv_view_name; }
// The record and the entry name this field differently; the two overloads let convert_fields serve
// both.
char* view_name_of(SM_REGISTRATION& e) { return e.view_name; }

template <typename Rec, typename Convert>
void convert_fields(const SM_HANDLE* h, Convert convert, Rec& r) {
  // The lengths are the full field sizes and must follow any change to the structures.
  const std::pair<char*, int> fields[] = {{r.database_name, 32}, {r.owner, 32},       {r.table_name, 160},
                                          {r.rowid_column, 32},  {r.description, 64}, {r.config_keyword, 32},
                                          {view_name_of(r), 160}};
  for (const auto& [text, length] : fields) convert(text, length, h->codepage);
}

// The entry as the catalogue's record, in the client's code page.
void to_record(SM_HANDLE* h, int index, REGISTRATION& r) {
  const SM_REGISTRATION& e = h->registrations[index];
  std::memset(&r, 0, sizeof r);
  std::memcpy(&r.tag, "ReG", 4);
  r.registration_id = index + 1;
  copy_text(r.database_name, e.database_name);
  copy_text(r.owner, e.owner);
  copy_text(r.table_name, e.table_name);
  copy_text(r.rowid_column, e.rowid_column);
  copy_text(r.description, e.description);
  r.object_flags = e.object_flags;
  r.registration_date = static_cast<uint32_t>(e.registration_date);
  r.privileges = e.last_modified;  // the record's slot for the last-modified time
  copy_text(r.config_keyword, e.config_keyword);
  r.minimum_id = static_cast<uint32_t>(e.minimum_id);
  copy_text(r.imv_view_name, e.view_name);
  // Converts the copy only; the shared entry stays in the native code page.
  if (convert_text(h)) convert_fields(h, sm_hooks()->to_client, r);
}

// Stores the record's fields into the entry: native code page, names upper-cased.
void store_record(SM_HANDLE* h, int index, const REGISTRATION& r) {
  SM_REGISTRATION& e = h->registrations[index];
  copy_text(e.database_name, r.database_name);
  copy_text(e.owner, r.owner);
  copy_text(e.table_name, r.table_name);
  copy_text(e.rowid_column, r.rowid_column);
  copy_text(e.description, r.description);
  copy_text(e.config_keyword, r.config_keyword);
  copy_text(e.view_name, r.imv_view_name);
  e.object_flags = r.object_flags;
  e.minimum_id = static_cast<int32_t>(r.minimum_id);
  e.registration_date = r.registration_date != 0 ? static_cast<int32_t>(r.registration_date) : now();
  // Must follow the last use of the old stamp as a cached flag, because from here on the entry
  // looks cached.
  e.last_modified = next_stamp(e);
  // Zero means "not known yet", so the next range request without a fresh value asks its callback
  // again.
  e.next_rowid = 0;
  if (convert_text(h)) convert_fields(h, sm_hooks()->to_native, e);
  // Runs after the conversion, so that upper-casing works on native text. The description and the
  // configuration keyword keep their case.
  if (!DB_dbms_is_case_sensitive()) {
    auto to_upper = sm_hooks()->to_upper;
    to_upper(e.database_name, h->codepage);
    to_upper(e.owner, h->codepage);
    to_upper(e.table_name, h->codepage);
    to_upper(e.rowid_column, h->codepage);
    to_upper(e.view_name, h->codepage);
  }
}

// Unlinks a cached entry from the list (which stays in index order).
void unlink_entry(SM_HANDLE* h, int index) {
  SM_HEADER* hdr = h->header;
  // -2 stands for "no predecessor", in which case the head moves on. With the list 0, 3, 5,
  // unlinking 3 ends with prev 0 and links 0 to 5. The entry must be in the list, or the last
  // entry's link would be overwritten.
  int prev = -2;
  for (int cur = hdr->registration_head; cur >= 0 && cur != index; cur = h->registrations[cur].next) prev = cur;
  if (prev == -2)
    hdr->registration_head = h->registrations[index].next;
  else
    h->registrations[prev].next = h->registrations[index].next;
  h->registrations[index].next = -2;
}

// Calls visit(index) for every cached entry that keep accepts, in list order: the number visited.
template <typename Keep, typename Visit>
int walk_cached(SM_HANDLE* h, Keep keep, Visit visit) {
  int count = 0;
  // A negative link ends the list.
  for (int cur = h->header->registration_head; cur >= 0 && cur < h->header->registrations;
       cur = h->registrations[cur].next)
    if (keep(cur)) {
      visit(cur);
      ++count;
    }
  return count;
}

template <typename Keep>
int make_list(SM_HANDLE* h, Keep keep, REGISTRATION** list, int* count) {
  if (h == nullptr || list == nullptr || count == nullptr) return GVB_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  SmGuardHold guard(h, SM_GUARD_READ);
  if (!guard.ok()) return -1;
  // Counting and filling are two walks under one read guard, so setting or clearing cannot change
  // the number between them. No match returns 0 with a null list and a count of 0.
  const int n = walk_cached(h, keep, [](int) {});
  if (n == 0) return 0;
  auto* records = static_cast<REGISTRATION*>(GVS_buffer_alloc((n + 1) * SM_REGISTRATION_RECORD_SIZE));
  if (records == nullptr) return GVB_SERVER_NO_MEMORY;
  int at = 0;
  walk_cached(h, keep, [&](int index) { to_record(h, index, records[at++]); });
  *list = records;
  *count = n;
  return 0;
}

// A name as it is stored: native code page, upper case.
template <size_t N>
void stored_form(SM_HANDLE* h, const char* name, char (&out)[N]) {
  // A null name becomes an empty string.
  std::memset(out, 0, N);
  if (name != nullptr) std::memcpy(out, name, strnlen(name, N - 1));
  if (convert_text(h)) sm_hooks()->to_native(out, N, h->codepage);
  if (!DB_dbms_is_case_sensitive()) sm_hooks()->to_upper(out, h->codepage);
}

}  // namespace

extern "C" {

int SM_shared_registration_set(SM_HANDLE* h, int id, const REGISTRATION* r) {
  return SM_shared_registration_set_stamped(h, id, r, 0);
}

// A positive stamp replaces the one that store_record chose, even if it is older than the previous
// one; zero or less keeps the chosen stamp.
int SM_shared_registration_set_stamped(SM_HANDLE* h, int id, const REGISTRATION* r, int32_t stamp) {
  if (!id_ok(h, id)) return SM_BAD_REGISTRATION_ID;
  if (r == nullptr) return GVB_INVALID_POINTER;
  SmGuardHold guard(h, SM_GUARD_WRITE);
  if (!guard.ok()) return -1;
  // store_record resets the row-id counter, which other calls change under this mutex alone, so
  // the write guard is not enough.
  SmMutexHold rowids(h, SM_LOCK_ROWID);
  if (!rowids.ok()) return -1;
  const int index = id - 1;
  SM_REGISTRATION& e = h->registrations[index];
  // Read before storing, since store_record makes every entry look cached.
  const bool is_new = !cached(e);
  store_record(h, index, *r);
  if (stamp > 0) e.last_modified = stamp;
  if (is_new) {
    // Finds the nearest cached entry below to keep index order. With 0 and 3 cached, setting id 3
    // (index 2) skips 1, stops at 0, and gives the links 0, 2, 3.
    int prev = index - 1;
    while (prev >= 0 && !cached(h->registrations[prev])) --prev;
    if (prev < 0) {
      e.next = h->header->registration_head;
      h->header->registration_head = index;
    } else {
      e.next = h->registrations[prev].next;
      h->registrations[prev].next = index;
    }
    ++h->header->registration_in_use;
  }
  return 0;
}

// An entry that is not cached is not refused: the call returns 0 and the record's privileges slot
// is 0.
int SM_shared_registration_get(SM_HANDLE* h, int id, REGISTRATION* r) {
  if (!id_ok(h, id)) return SM_BAD_REGISTRATION_ID;
  if (r == nullptr) return GVB_INVALID_POINTER;
  SmGuardHold guard(h, SM_GUARD_READ);
  if (!guard.ok()) return -1;
  to_record(h, id - 1, *r);
  return 0;
}

int SM_shared_registration_clear(SM_HANDLE* h, int id) {
  if (!id_ok(h, id)) return SM_BAD_REGISTRATION_ID;
  SmGuardHold guard(h, SM_GUARD_WRITE);
  if (!guard.ok()) return -1;
  SmMutexHold rowids(h, SM_LOCK_ROWID);
  if (!rowids.ok()) return -1;
  SM_REGISTRATION& e = h->registrations[id - 1];
  // Clearing an entry that is not cached succeeds and changes nothing, so the in-use count drops
  // once per entry.
  if (cached(e)) {
    unlink_entry(h, id - 1);
    --h->header->registration_in_use;
    e.last_modified = 0;
  }
  return 0;
}

int SM_shared_registration_touch(SM_HANDLE* h, int id) {
  if (!id_ok(h, id)) return SM_BAD_REGISTRATION_ID;
  SmGuardHold guard(h, SM_GUARD_WRITE);
  if (!guard.ok()) return -1;
  SM_REGISTRATION& e = h->registrations[id - 1];
  // An entry that is not in the list must not look cached.
  if (!cached(e)) return SM_BAD_REGISTRATION_ID;
  e.last_modified = next_stamp(e);
  return 0;
}

int SM_registration_time_last_modified(SM_HANDLE* h, int id) {
  if (!id_ok(h, id)) return SM_BAD_REGISTRATION_ID;
  SmGuardHold guard(h, SM_GUARD_READ);
  // A result of 0 therefore means either "not cached" or "guard not taken".
  if (!guard.ok()) return 0;
  return h->registrations[id - 1].last_modified;
}

// Runs fn on a copy of the record while the write guard is held, so other processes wait for as
// long as fn takes. A nonzero result from fn discards its changes.
int SM_shared_registration_operate(SM_HANDLE* h, int id, SM_REGISTRATION_FN fn, void* word) {
  if (!id_ok(h, id)) return SM_BAD_REGISTRATION_ID;
  if (fn == nullptr) return GVB_INVALID_POINTER;
  SmGuardHold guard(h, SM_GUARD_WRITE);
  if (!guard.ok()) return -1;
  SM_REGISTRATION& e = h->registrations[id - 1];
  REGISTRATION record, before;
  to_record(h, id - 1, record);
  before = record;
  // Kept outside the entry because store_record zeroes the counter; it is written back whether or
  // not the record changed.
  int32_t next_rowid = e.next_rowid;
  const int rc = fn(word, &record, &next_rowid);
  if (rc != 0) return rc;
  // An unchanged record keeps its stamp, so connections need not reload it.
  if (std::memcmp(&record, &before, sizeof record) != 0) {
    const bool was_cached = cached(e);
    store_record(h, id - 1, record);
    if (!was_cached) e.last_modified = 0;  // storing does not put an entry into the list
  }
  // The table's row-id source needs no step of its own: its draws keep above what the table
  // holds and its minimum id.
  e.next_rowid = next_rowid;
  guard.release();
  return 0;
}

int SM_registration_get_rowid_range(SM_HANDLE* h, int id, int count, SM_ROWID_CALLBACK callback, void* word,
                                    int32_t* first_id, int32_t* got_count) {
  if (!id_ok(h, id)) return SM_BAD_REGISTRATION_ID;
  if (first_id == nullptr || got_count == nullptr) return GVB_INVALID_POINTER;
  // The guard before mutex 4, in the order that setting a registration takes them.
  SmGuardHold guard(h, SM_GUARD_READ);
  if (!guard.ok()) return -1;
  SmMutexHold rowids(h, SM_LOCK_ROWID);
  if (!rowids.ok()) return -1;
  SM_REGISTRATION& e = h->registrations[id - 1];
  if (!cached(e)) return SM_BAD_REGISTRATION_ID;
  if ((e.object_flags & SM_ROWID_BY_SYSTEM) == 0) return SM_ROWID_NOT_ALLOCATED;
  if (e.next_rowid == 0) {
    if (callback == nullptr) return GVB_INVALID_POINTER;
    REGISTRATION record;
    to_record(h, id - 1, record);
    const int result = callback(word, &record);
    // A negative result is an error and leaves the counter as it was.
    if (result < 0) return result;
    e.next_rowid = result;
  }
  const SM_ID_SOURCE* source = sm_id_source();
  if (source == nullptr) {
    *first_id = e.next_rowid;
    *got_count = count;
    // With the counter at 101, a count of 10 hands out 101 to 110 and leaves 111.
    e.next_rowid += count;
    return 0;
  }
  // Drawn from the table's row-id source (above what the table holds), outside the locks; the
  // entry keeps the next id after the last range handed out here.
  const int64_t seed = e.next_rowid;
  rowids.release();
  guard.release();
  int64_t first = seed;
  // A count of zero or less draws nothing and reports the current counter as the first id.
  if (count > 0)
    if (const int rc = source->draw(SM_IDS_ROWS, id, count, &first)) return rc;
  SmMutexHold again(h, SM_LOCK_ROWID);
  if (!again.ok()) return -1;
  // Others may have moved the counter while no lock was held, so it is only ever raised. A draw of
  // 10 from 200 makes it 210, but a counter already at 230 stays.
  if (e.next_rowid < first + count) e.next_rowid = static_cast<int32_t>(first + count);
  *first_id = static_cast<int32_t>(first);
  *got_count = count;
  return again.release();
}

// Taking a range back is best effort: a range that can no longer be returned stays unused, and the
// call still succeeds.
int SM_registration_return_rowid_range(SM_HANDLE* h, int id, int32_t first_id, int32_t count) {
  if (!id_ok(h, id)) return SM_BAD_REGISTRATION_ID;
  SmMutexHold rowids(h, SM_LOCK_ROWID);
  if (!rowids.ok()) return -1;
  SM_REGISTRATION& e = h->registrations[id - 1];
  if (!cached(e)) return SM_BAD_REGISTRATION_ID;
  if ((e.object_flags & SM_ROWID_BY_SYSTEM) == 0) return SM_ROWID_NOT_ALLOCATED;
  // The source takes the range back only while nobody drew after it.
  if (const SM_ID_SOURCE* source = sm_id_source(); source != nullptr && count > 0) {
    int given = 0;
    source->give_back(SM_IDS_ROWS, id, first_id, &given);
    if (!given) return rowids.release();
  }
  // Only the last range handed out fits: with the counter at 111, returning 10 ids from 101 sets
  // it to 101, but at 116 nothing changes.
  if (first_id + count == e.next_rowid) e.next_rowid = first_id;
  return rowids.release();
}

// Bit id - 1 selects a registration. Entries beyond the bitmap's size are left out, and a null
// bitmap selects every cached one.
int SM_registration_get_list(SM_HANDLE* h, const Bitmap* bitmap, REGISTRATION** list, int* count) {
  return make_list(
      h, [&](int index) { return bitmap == nullptr || (index < bitmap->nbits && GVS_Bitmap_Test(bitmap, index) != 0); },
      list, count);
}

int SM_registration_get_masked_list(SM_HANDLE* h, int mask, int all_bits, REGISTRATION** list, int* count) {
  return make_list(
      h,
      [&](int index) {
        const int flags = h->registrations[index].object_flags;
        // For mask 6, flags 7 pass with all_bits and flags 1 pass without it, while flags 4 pass
        // neither way. A mask of 0 accepts everything.
        return all_bits ? (flags & mask) == mask : (flags & mask) == 0;
      },
      list, count);
}

int SM_registration_find(SM_HANDLE* h, const char* database_name, const char* owner, const char* table_name,
                         REGISTRATION* r) {
  if (h == nullptr || r == nullptr) return GVB_INVALID_POINTER;
  SmGuardHold guard(h, SM_GUARD_READ);
  if (!guard.ok()) return -1;
  char database[32], own[32], table[160];
  stored_form(h, database_name, database);
  stored_form(h, owner, own);
  stored_form(h, table_name, table);
  int found = -1;
  walk_cached(
      h,
      [&](int index) {
        const SM_REGISTRATION& e = h->registrations[index];
        // The first match in list order wins, which is the lowest id. An empty owner matches any
        // owner; the table and database names must match exactly.
        return found < 0 && std::strncmp(e.table_name, table, sizeof table) == 0 &&
               std::strncmp(e.database_name, database, sizeof database) == 0 &&
               (own[0] == '\0' || std::strncmp(e.owner, own, sizeof own) == 0);
      },
      [&](int index) { found = index; });
  // Only cached entries are searched, so this does not prove that the table is unregistered.
  if (found < 0) return SM_REGISTRATION_NOT_FOUND;
  to_record(h, found, *r);
  return 0;
}

}  // extern "C"
