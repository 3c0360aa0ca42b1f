// What the definition calls (metadata, spatial references, locators) share: their status
// codes, record tags, the table-name check, and the list answers that arrive as a count and a
// counted list of records.
#ifndef GVB_ADM_DEFS_H
#define GVB_ADM_DEFS_H

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/clnt_connection.h"
#include "system/ch_records.h"
#include "include/gvb_defs.h"

#define GVB_TABLE_NOT_FOUND (-37)
#define GVB_SPATIALREF_EXISTS (-254)
#define GVB_SPATIALREF_NOT_INITIALIZED (-257)
#define GVB_INVALID_RECORD_ID (-263)
#define GVB_METADATA_NOT_INITIALIZED (-264)
#define GVB_METADATA_OBJECT_TYPE (-265)
#define GVB_LOCATOR_NOT_INITIALIZED (-270)
#define GVB_LOCATOR_NOT_VALIDATED (-271)
#define GVB_TABLE_HAS_NO_LOCATOR (-272)
#define GVB_LOCATOR_NOT_FOUND (-275)
// The tag of a live locator record.
#define GVB_LOCATOR_TAG "LoC"

namespace gvb_admin {

// A record's four-byte tag: its live text, or the one it gets when freed.
inline bool has_tag(const void* tag_field, const char* tag) { return std::memcmp(tag_field, tag, 4) == 0; }
inline void set_tag(void* tag_field, const char* tag) { std::memcpy(tag_field, tag, 4); }

// A table name as the table calls take it: -65 null; -37 empty, 226 characters or more, or
// blanks only; else 0.
inline int check_table_name(const char* table) {
  if (!table) return GVB_INVALID_POINTER;
  const size_t length = std::strlen(table);
  if (length == 0 || length >= 226 || std::strspn(table, " ") == length) return GVB_TABLE_NOT_FOUND;
  return 0;
}

// A list handed to the caller as one block: the pointers (their count rounded up to an even
// number), then the records, each pointer set to its record. Null when it cannot be had.
template <typename Record>
Record** allocate_list_block(int32_t count) {
  const size_t slots = (static_cast<size_t>(count) + 1) & ~static_cast<size_t>(1);
  auto** block = static_cast<Record**>(std::calloc(1, slots * sizeof(Record*) + count * sizeof(Record)));
  if (!block) return nullptr;
  auto* records = reinterpret_cast<Record*>(block + slots);
  for (int32_t i = 0; i < count; ++i) block[i] = &records[i];
  return block;
}

// Reads the count of a list answer: 0 and the count, or -10. A count of 0 or less means no
// list follows.
inline int read_list_count(GV_CONNECTION* c, int32_t* count) {
  return CH_read_long(c->channel, count) == 0 ? 0 : GVB_NET_FAILURE;
}

// The records of a list that the client has no room for, read one by one into a scratch
// record so the channel stays in step: -13 when they all came, else -10. The list's own count
// must be the one announced.
template <typename Record>
int drain_list(GV_CONNECTION* c, int32_t announced, int (*read)(chanlsys*, Record*), void (*release)(Record*)) {
  int32_t count = 0;
  if (CH_read_long(c->channel, &count) != 0 || count != announced) return GVB_NET_FAILURE;
  for (int32_t i = 0; i < count; ++i) {
    Record scratch{};
    const int rc = read(c->channel, &scratch);
    if (release) release(&scratch);
    if (rc != 0) return GVB_NET_FAILURE;
  }
  return GVB_CLIENT_NO_MEMORY;
}

// The accessors of a record: check(record, argument) first (0 or its code), then the field is
// copied out; a text into the caller's buffer, a number into its variable.
template <typename Record, size_t N, typename Check>
int get_text(const Record* record, char (Record::*field)[N], char* out, Check check) {
  if (const int rc = check(record, out); rc != 0) return rc;
  const size_t length = strnlen(record->*field, N - 1);
  std::memcpy(out, record->*field, length);
  out[length] = '\0';
  return 0;
}
template <typename Record, typename Field, typename Check>
int get_number(const Record* record, Field Record::*field, Field* out, Check check) {
  if (const int rc = check(record, out); rc != 0) return rc;
  *out = record->*field;
  return 0;
}
// A setter's text of at most limit characters (the field's room unless less): -66 when longer,
// the field unchanged.
template <typename Record, size_t N, typename Check>
int set_text(Record* record, char (Record::*field)[N], const char* text, Check check, size_t limit = N - 1) {
  if (const int rc = check(record, text); rc != 0) return rc;
  if (std::strlen(text) > limit) return GVB_INVALID_PARAM_VALUE;
  gvb_client::copy_field(record->*field, text);
  return 0;
}

}  // namespace gvb_admin

#endif
