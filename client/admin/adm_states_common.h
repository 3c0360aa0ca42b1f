// What the calls on states, versions, locks, log files and the instance share: the record-call
// frame (any connection, then the tag), tags in the records' first word, the list blocks that
// callers free with one call, and the allocations of the lists, which tests can make fail.
#ifndef GVB_ADM_STATES_COMMON_H
#define GVB_ADM_STATES_COMMON_H

#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/clnt_connection.h"
#include "system/gvs_buffer.h"
#include "system/listener_conn.h"
#include "include/gvb_states.h"

extern "C" {
/* Test seam: the next `successes` list allocations of these families succeed and the ones after
   fail, until it is called again with a negative value. */
void GVS_admin_fail_allocations_after(int successes);
}

namespace gvb_admin {

// A record's tag is its first four bytes ("StA", "VeR", ...).
template <typename Record>
bool has_tag(const Record* record, const char* tag) {
  return record != nullptr && std::memcmp(record, tag, 4) == 0;
}
template <typename Record>
void put_tag(Record* record, const char* tag) {
  std::memcpy(record, tag, 4);
}

// The frame of a record call: -5 without a connection, bad for a record without its tag.
template <typename Record>
int record_ok(const Record* record, const char* tag, int bad) {
  if (GVS_any_connections() != 0) return GVB_NOT_STARTED;
  return has_tag(record, tag) ? 0 : bad;
}

// A character field copied out whole, its last byte a terminator.
template <size_t N>
void copy_text(char* out, const char (&field)[N]) {
  std::memcpy(out, field, N);
  out[N - 1] = '\0';
}

// A record's time (seconds since 1970) as broken-down local time.
inline void local_time(uint32_t seconds, GV_DATE* out) {
  const time_t value = static_cast<time_t>(seconds);
  GVS_localtime(&value, out);
}

// The lock modes a client may ask for: 0 and 1 (their meaning is the server's); else -66.
inline int lock_mode_ok(int32_t mode) { return mode == 0 || mode == 1 ? 0 : GVB_INVALID_PARAM_VALUE; }

// A new zeroed record made ready by init: 0, -5 without a connection, -65, -12.
template <typename Record, typename Init>
int create_record(Record** out, Init init) {
  if (GVS_any_connections() != 0) return GVB_NOT_STARTED;
  if (out == nullptr) return GVB_INVALID_POINTER;
  auto* created = static_cast<Record*>(std::calloc(1, sizeof(Record)));
  if (created == nullptr) return GVB_SERVER_NO_MEMORY;
  init(created);
  *out = created;
  return 0;
}
// Marks the record freed and frees it; a null record is nothing.
template <typename Record>
void free_record(Record* record, const char* freed_tag) {
  if (record == nullptr) return;
  put_tag(record, freed_tag);
  std::free(record);
}
// A whole copy of a record whose tag is valid onto another.
template <typename Record>
int duplicate_record(const Record* source, Record* target, const char* tag, int bad) {
  int rc = record_ok(source, tag, bad);
  if (rc == 0 && !has_tag(target, tag)) rc = bad;
  if (rc == 0 && source != target) *target = *source;
  return rc;
}
// A getter: the record's frame, -65 for a null output, then get(out).
template <typename Record, typename Out, typename Get>
int get_field(const Record* record, const char* tag, int bad, Out* out, Get get) {
  if (const int rc = record_ok(record, tag, bad)) return rc;
  if (out == nullptr) return GVB_INVALID_POINTER;
  get(out);
  return 0;
}

// An object-lock record as a new one is: tag, application 1, lock mode 99.
void init_object_lock(GV_OBJECT_LOCK* lock);

// Allocations of lists (calloc and the transfer blocks): null once the seam says so.
void* list_calloc(size_t count, size_t size);
void* list_buffer_alloc(int size);

// One block of the pointer array (for the count rounded up to even) and the records after it.
inline int list_block_size(int32_t count, size_t record_size) {
  const int64_t slots = (static_cast<int64_t>(count) + 1) / 2 * 2;
  const int64_t size = slots * static_cast<int64_t>(sizeof(void*) + record_size);
  return size > INT32_MAX ? 0 : static_cast<int>(size);
}
// The block with its pointers set, each record initialised by init; null when it cannot be had.
template <typename Record, typename Init>
Record** list_block_alloc(int32_t count, Init init) {
  const int size = list_block_size(count, sizeof(Record));
  auto** pointers = size > 0 ? static_cast<Record**>(list_buffer_alloc(size)) : nullptr;
  if (pointers == nullptr) return nullptr;
  auto* records = reinterpret_cast<Record*>(pointers + (count + 1) / 2 * 2);
  for (int32_t i = 0; i < count; ++i) {
    pointers[i] = &records[i];
    init(&records[i]);
  }
  return pointers;
}
template <typename Record>
void list_block_free(Record** pointers, int32_t count) {
  if (pointers != nullptr && count > 0) GVS_buffer_free(pointers, list_block_size(count, sizeof(Record)));
}
template <typename Record>
Record* list_block_records(Record** pointers, int32_t count) {
  return reinterpret_cast<Record*>(pointers + (count + 1) / 2 * 2);
}

// A list reader's failure as the client reports it: -999 is -13, any other -10.
inline int list_read_status(int rc) {
  return rc == 0 ? 0 : rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
}

// A list answer (long count, then the records as a list of their own) read into a new block:
// 0 with the block and count; with a count of 0 or less nothing. When the block cannot be had
// the records are still read and dropped, so the channel stays in step, and the result is -13.
// A record list whose own count differs from the announced one is -10. The records read keep
// the tag (the wire carries no tag of the client's).
template <typename Record, typename Init>
int read_list_block(chanlsys* channel, int (*reader)(chanlsys*, Record*, int32_t, int32_t*), Init init,
                    const char* tag, Record*** list, int32_t* count) {
  int32_t announced = 0;
  if (CH_read_long(channel, &announced) != 0) return GVB_NET_FAILURE;
  if (announced <= 0) return 0;
  Record** block = list_block_alloc<Record>(announced, init);
  int32_t read = 0;
  if (block == nullptr) {
    reader(channel, nullptr, 0, &read);
    return GVB_CLIENT_NO_MEMORY;
  }
  Record* records = list_block_records(block, announced);
  int rc = list_read_status(reader(channel, records, announced, &read));
  if (rc == 0 && read != announced) rc = GVB_NET_FAILURE;
  for (int32_t i = 0; i < announced; ++i) put_tag(&records[i], tag);
  if (rc != 0) {
    list_block_free(block, announced);
    return rc;
  }
  *list = block;
  *count = announced;
  return 0;
}

}  // namespace gvb_admin

#endif
