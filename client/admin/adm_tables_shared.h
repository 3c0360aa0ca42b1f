// What the table, layer, registration and name calls share: the connection's administration
// caches, the name checks every request makes before it sends anything, and small channel
// helpers on top of the client core's request spine.
#ifndef GVB_ADM_TABLES_SHARED_H
#define GVB_ADM_TABLES_SHARED_H

#include <stdint.h>

#include <cstddef>
#include <cstdlib>

#include "core/clnt_connection.h"
#include "gm/gm81.h"
#include "system/ch_records.h"
#include "system/gvb_query_records.h"
#include "system/strm_buf.h"
#include "include/gvb_tables.h"

// Codes of the administration calls beyond the shared ones.
#define ADM_INVALID_LAYERINFO (-2)
#define ADM_INVALID_LAYER (-20)
#define ADM_INVALID_SHAPE_TYPES (-31)
#define ADM_INVALID_LOCK_MODE (-34)
#define ADM_INVALID_ENVELOPE (-58)
#define ADM_INVALID_KEYWORD (-87)
#define ADM_SPATIAL_COLUMN_LIMIT (-133)
#define ADM_TABLE_EQUALS_COLUMN (-161)
#define ADM_NO_SYSTEM_ROWIDS (-169)
#define ADM_NOT_MULTIVERSION (-178)
#define ADM_INVALID_REGINFO (-189)
#define ADM_INVALID_STORAGE (-196)
#define ADM_INVALID_REGISTRATION_ID (-219)
#define ADM_NOT_REGISTERED (-220)
#define ADM_SQL_KEYWORD (-292)
#define ADM_MULTIVERSION_TABLE (-326)

struct AdminCaches {
  // The layer list as last fetched, and the instance's layer stamp it was fetched at.
  int32_t layer_stamp;
  int32_t layer_count;
  LAYER** layer_list;
  // Shape-attribute names: the server's mode and, unless mode 1, one template per attribute.
  bool attribute_names_known;
  int32_t attribute_name_mode;
  int32_t attribute_template_count;
  char** attribute_templates;
  // Naming rules of the database: flags (bit 1: loaded) and the three separators.
  int32_t naming_flags;
  char separators[4];
};

namespace gvb_admin {

using namespace gvb_client;

// The connection's caches, made on first use: null when there is no memory.
AdminCaches* caches_of(GV_CONNECTION* connection);

int32_t release_number(const GV_CONNECTION* connection);
// A reference handle that is alive (set or still empty); one that is sent must also be active.
inline bool live_reference(const GmCoordRef* reference) {
  return reference && reference->tag == GM_COORDREF_TAG;
}
// True for a text of blanks only (also the empty text).
bool blank_only(const char* text);
// A name that must be given (-65) and hold 1 to limit characters that are not all blanks
// (code); blanks pass where blanks_allowed.
int check_name(const char* name, size_t limit, int code, bool blanks_allowed = false);
// The first 31 characters of a keyword, or the default when it is null or empty.
void keyword_field(const char* keyword, const char* fallback, char (&field)[32]);

// Writers in the spine's form: true when every value went out.
inline bool put(GV_CONNECTION* c, const char* text) { return CH_write_string(c->channel, text) == 0; }
inline bool put_dynamic(GV_CONNECTION* c, const char* text) { return CH_write_dynamic_string(c->channel, text) == 0; }
inline bool put_long(GV_CONNECTION* c, int32_t value) { return CH_write_long(c->channel, value) == 0; }
inline bool put_short(GV_CONNECTION* c, int16_t value) { return CH_write_short(c->channel, value) == 0; }
inline bool put_double(GV_CONNECTION* c, double value) { return CH_write_lfloat(c->channel, value) == 0; }
inline int get_long(GV_CONNECTION* c, int32_t* value) {
  return CH_read_long(c->channel, value) == 0 ? 0 : GVB_NET_FAILURE;
}

// count dynamic strings into a new array of count (+ extra) pointers: 0, -13 (an allocation,
// -999 of the reader too) or -10; nothing is kept after a failure.
int read_string_list(GV_CONNECTION* c, int32_t count, int32_t extra, char*** names);
void free_string_list(int32_t count, char** names);
// A name list answer: a count, then that many dynamic strings (none for a count below 1).
int read_name_list(GV_CONNECTION* c, int32_t extra, char*** names, int32_t* count);

// One block holding, for count rounded up to an even number, the pointers and then the records,
// each pointer set to its record: the pointer array (free it once), or null.
void* record_block(int32_t count, size_t record_size);
template <typename Record>
Record** record_block(int32_t count) {
  return static_cast<Record**>(record_block(count, sizeof(Record)));
}
// Reads a list answer the client has no memory for and drops it, so the channel stays in step:
// -13.
template <typename Record>
int drain_list(GV_CONNECTION* c, int (*read)(chanlsys*, Record*, int32_t, int32_t*)) {
  int32_t dropped = 0;
  read(c->channel, nullptr, 0, &dropped);
  return GVB_CLIENT_NO_MEMORY;
}
// A list answer of plain records: a count, then the records into a new array (null for none).
template <typename Record>
int read_record_list(GV_CONNECTION* c, int (*read)(chanlsys*, Record*, int32_t, int32_t*), int32_t* count,
                     Record** records) {
  int32_t n = 0;
  if (get_long(c, &n) != 0) return GVB_NET_FAILURE;
  if (n <= 0) return 0;
  auto* list = static_cast<Record*>(std::calloc(n, sizeof(Record)));
  if (!list) return drain_list(c, read);
  int32_t got = 0;
  if (read(c->channel, list, n, &got) != 0 || got != n) {
    std::free(list);
    return GVB_NET_FAILURE;
  }
  *count = n;
  *records = list;
  return 0;
}
inline int32_t rounded_even(int32_t count) { return count + (count & 1); }

}  // namespace gvb_admin

#endif
