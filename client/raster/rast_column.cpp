// GV_RASCOLINFO, GV_RASTERINFO and GV_RASTILEINFO: the raster column, raster and tile records
// and their accessor families.
#include <cstdlib>
#include <cstring>

#include "gm/gm81.h"
#include "raster/rast_records.h"

namespace {

using namespace gvb_raster;

// Bit 20 of rastercolumn_mask. The type byte masked by kMvkBits takes bits 8 to 15, so each can
// change without disturbing the other.
constexpr int32_t kLoadMode = 0x00100000;
constexpr int32_t kMvkBits = 0xFF00;

int column_ok(const GV_RASCOLINFO* r) { return record_ok(r, kColumnTag, GVB_RASCOLINFO_NOT_INITIALIZED); }
int raster_ok(const GV_RASTERINFO* r) { return record_ok(r, kRasterTag, GVB_RASTERINFO_NOT_INITIALIZED); }
int tile_ok(const GV_RASTILEINFO* r) { return record_ok(r, kTileTag, GVB_RASTILEINFO_NOT_INITIALIZED); }

// The create calls: -65 for no output, then -5, then a zeroed record that init() makes ready.
template <typename Record, typename Init>
int create(Record** out, Init init) {
  if (out == nullptr) return GVB_INVALID_POINTER;
  if (GVS_any_connections() != 0) return GVB_NOT_STARTED;
  auto* created = static_cast<Record*>(std::calloc(1, sizeof(Record)));
  if (created == nullptr) return GVB_CLIENT_NO_MEMORY;
  // calloc has left every field zero, so init sets only what must differ. The output is written
  // last, and a failed call leaves it untouched.
  init(created);
  *out = created;
  return 0;
}

// A getter after the record's rules: -65 for a null output.
template <typename Get>
int get(int rules, const void* out, Get get_value) {
  if (rules != 0) return rules;
  if (out == nullptr) return GVB_INVALID_POINTER;
  get_value();
  return 0;
}

// A text into a fixed field: -65 null, -66 longer than the field holds (empty when allowed).
template <size_t N>
int set_text(char (&field)[N], const char* text, bool empty_allowed) {
  if (text == nullptr) return GVB_INVALID_POINTER;
  const size_t length = std::strlen(text);
  // A field of N bytes takes at most N - 1 characters, which keeps a terminator in place. Refused
  // text leaves the field as it was.
  if (length >= N || (length == 0 && !empty_allowed)) return GVB_INVALID_PARAM_VALUE;
  std::memset(field, 0, N);
  std::memcpy(field, text, length);
  return 0;
}
template <size_t N>
void get_text(char* out, const char (&field)[N]) {
  // All N bytes are copied whatever the text's length, so the caller's buffer must be at least as
  // large as the field. The last byte is zeroed for a field that is full.
  std::memcpy(out, field, N);
  out[N - 1] = '\0';
}

// Appends a field's text (up to its terminator or its end).
template <size_t N>
void append_field(char*& out, const char (&field)[N]) {
  // strnlen stops at the field's end, so a field filled to its last byte is not overrun. No
  // terminator is written: out moves to the next free position and the caller closes the string.
  const size_t length = strnlen(field, N);
  std::memcpy(out, field, length);
  out += length;
}

}  // namespace

namespace gvb_raster {

// Expects zeroed memory, which create provides, and leaves the other fields alone, including the
// coordref pointer that GV_rascolinfo_free tests. The minimum id starts at 1 because 0 is a value
// GV_rascolinfo_set_minimum_id refuses.
void init_column(GV_RASCOLINFO* r) {
  put_tag(&r->tag, kColumnTag);
  r->minimum_id = 1;
}

}  // namespace gvb_raster

extern "C" {

// ---- raster columns ----

int GV_rascolinfo_create(GV_RASCOLINFO** record) { return create(record, init_column); }

// The coordinate reference is the record's own object and is released with it. A null record is
// ignored.
void GV_rascolinfo_free(GV_RASCOLINFO* record) {
  if (record == nullptr) return;
  put_tag(&record->tag, kColumnFreed);
  if (record->coordref) GmCoordRefFree(record->coordref);
  std::free(record);
}

int GV_rascolinfo_get_id(const GV_RASCOLINFO* record, int32_t* id) {
  return get(column_ok(record), id, [&] { *id = record->rastercolumn_id; });
}

int GV_rascolinfo_get_access(const GV_RASCOLINFO* record, int32_t* rights) {
  return get(column_ok(record), rights, [&] { *rights = record->privileges; });
}

int GV_rascolinfo_get_creation_date(const GV_RASCOLINFO* record, GV_DATE* date) {
  return get(column_ok(record), date, [&] { local_time(record->creation_date, date); });
}

int GV_rascolinfo_get_creation_keyword(const GV_RASCOLINFO* record, char* keyword) {
  return get(column_ok(record), keyword, [&] { get_text(keyword, record->config_keyword); });
}

int GV_rascolinfo_set_creation_keyword(GV_RASCOLINFO* record, const char* keyword) {
  if (const int rc = column_ok(record)) return rc;
  // An empty keyword is allowed and clears the field.
  return set_text(record->config_keyword, keyword, true);
}

int GV_rascolinfo_get_description(const GV_RASCOLINFO* record, char* description) {
  return get(column_ok(record), description, [&] { get_text(description, record->description); });
}

int GV_rascolinfo_set_description(GV_RASCOLINFO* record, const char* description) {
  if (const int rc = column_ok(record)) return rc;
  return set_text(record->description, description, true);
}

// The table output: database, then ":" (byte 31 of its field blank) or ".", the owner and ".",
// and the table; at most 31 + 1 + 31 + 1 + 159 characters and the terminator.
int GV_rascolinfo_get_raster_column(const GV_RASCOLINFO* record, char* table, char* column) {
  if (const int rc = column_ok(record)) return rc;
  if (table == nullptr || column == nullptr) return GVB_INVALID_POINTER;
  char* out = table;
  // Database gis, owner own and table roads give gis.own.roads, or gis:own.roads when byte 31 is
  // blank. For a shorter name that byte lies past the terminator, so it can select the separator
  // without showing up in the text. An empty database is left out together with its separator.
  if (record->database_name[0] != '\0') {
    append_field(out, record->database_name);
    *out++ = record->database_name[31] == ' ' ? ':' : '.';
  }
  // An owner that starts with a blank counts as missing, like an empty one.
  if (record->owner[0] != '\0' && record->owner[0] != ' ') {
    append_field(out, record->owner);
    *out++ = '.';
  }
  append_field(out, record->table_name);
  *out = '\0';
  get_text(column, record->raster_column);
  return 0;
}

int GV_rascolinfo_set_raster_column(GV_RASCOLINFO* record, const char* table, const char* column) {
  if (const int rc = column_ok(record)) return rc;
  if (table == nullptr || column == nullptr) return GVB_INVALID_POINTER;
  const size_t table_length = std::strlen(table), column_length = std::strlen(column);
  // Both lengths are checked before either field is written, so a refused column name does not
  // leave a new table name behind. The two set_text calls below therefore cannot fail, and their
  // results are dropped.
  if (table_length == 0 || table_length >= sizeof record->table_name || column_length == 0 ||
      column_length >= sizeof record->raster_column)
    return GVB_INVALID_PARAM_VALUE;
  set_text(record->table_name, table, false);
  set_text(record->raster_column, column, false);
  return 0;
}

int GV_rascolinfo_get_minimum_id(const GV_RASCOLINFO* record, int32_t* id) {
  return get(column_ok(record), id, [&] { *id = static_cast<int32_t>(record->minimum_id); });
}

int GV_rascolinfo_set_minimum_id(GV_RASCOLINFO* record, int32_t id) {
  if (const int rc = column_ok(record)) return rc;
  if (id == 0) return GVB_INVALID_PARAM_VALUE;
  // Stored unsigned but passed as int32_t both ways: -1 is kept as 4294967295 and read back as -1.
  // Zero is the one value refused.
  record->minimum_id = static_cast<uint32_t>(id);
  return 0;
}

int GV_rascolinfo_get_coordref(const GV_RASCOLINFO* record, GV_COORDREF* coordref) {
  if (const int rc = column_ok(record)) return rc;
  if (coordref == nullptr) return GVB_INVALID_POINTER;
  if (record->coordref == nullptr) return GVB_NO_COORDREF;
  // The caller supplies an active coordinate reference to copy into. The record's own pointer is
  // not handed out, so its lifetime stays with the record.
  if (!GmsCoordRefIsActive(coordref)) return GVS_INVALID_COORDREF;
  return GVS_map_shape_error_to_client(GmCoordRefDuplicate(record->coordref, coordref));
}

int GV_rascolinfo_set_coordref(GV_RASCOLINFO* record, const GV_COORDREF* coordref) {
  if (const int rc = column_ok(record)) return rc;
  // Null removes the coordinate reference. The pointer is cleared so that GV_rascolinfo_free does
  // not release it a second time.
  if (coordref == nullptr) {
    if (record->coordref) GmCoordRefFree(record->coordref);
    record->coordref = nullptr;
    return 0;
  }
  if (!GmsCoordRefIsActive(coordref)) return GVS_INVALID_COORDREF;
  // The record's own object is created when there is none yet and reused after that. The caller's
  // object is duplicated into it and stays the caller's.
  if (record->coordref == nullptr) {
    if (const int rc = GmCoordRefCreate(&record->coordref)) return GVS_map_shape_error_to_client(rc);
  }
  return GVS_map_shape_error_to_client(GmCoordRefDuplicate(coordref, record->coordref));
}

int GV_rascolinfo_is_in_load_mode(const GV_RASCOLINFO* record) {
  // An invalid record answers 0, the same as a valid one that is not in load mode, so the result
  // cannot tell the two apart.
  return column_ok(record) == 0 && (record->rastercolumn_mask & kLoadMode) ? 1 : 0;
}

int GV_rascolinfo_set_load_mode(GV_RASCOLINFO* record, int32_t mode) {
  if (const int rc = column_ok(record)) return rc;
  if (mode != 0 && mode != 1) return GVB_INVALID_PARAM_VALUE;
  if (mode) record->rastercolumn_mask |= kLoadMode;
  else record->rastercolumn_mask &= ~kLoadMode;
  return 0;
}

int GV_rascolinfo_has_mvktype(const GV_RASCOLINFO* record) {
  return column_ok(record) == 0 && (record->rastercolumn_mask & kMvkBits) ? 1 : 0;
}

int GV_rascolinfo_get_mvktype(const GV_RASCOLINFO* record, unsigned char* type) {
  return get(column_ok(record), type,
             [&] { *type = static_cast<unsigned char>((record->rastercolumn_mask & kMvkBits) >> 8); });
}

int GV_rascolinfo_set_mvktype(GV_RASCOLINFO* record, int32_t type) {
  if (const int rc = column_ok(record)) return rc;
  // The low byte alone counts, so 0x0101 is taken as 1. The accepted value lands in bits 8 to 15
  // of the mask, where 1 becomes 0x0100.
  const int32_t low = type & 0xFF;
  if (low != 0 && low != 1) return GVB_INVALID_PARAM_VALUE;
  record->rastercolumn_mask = (record->rastercolumn_mask & ~kMvkBits) | (low << 8);
  return 0;
}

// ---- rasters ----

int GV_rasterinfo_create(GV_RASTERINFO** record) {
  return create(record, [](GV_RASTERINFO* r) { put_tag(&r->tag, kRasterTag); });
}

void GV_rasterinfo_free(GV_RASTERINFO* record) {
  if (record == nullptr) return;
  put_tag(&record->tag, kRasterFreed);
  std::free(record);
}

int GV_rasterinfo_duplicate(const GV_RASTERINFO* source, GV_RASTERINFO* target) {
  if (const int rc = raster_ok(source)) return rc;
  // A plain struct copy is enough here: GV_rasterinfo_free releases nothing but the record itself,
  // so the two records own no memory in common.
  if (!has_tag(target, kRasterTag)) return GVB_RASTERINFO_NOT_INITIALIZED;
  *target = *source;
  return 0;
}

int GV_rasterinfo_get_raster_id(const GV_RASTERINFO* record, int32_t* id) {
  return get(raster_ok(record), id, [&] { *id = record->raster_id; });
}

int GV_rasterinfo_get_rascol_id(const GV_RASTERINFO* record, int32_t* id) {
  return get(raster_ok(record), id, [&] { *id = record->rastercolumn_id; });
}

int GV_rasterinfo_set_rascol_id(GV_RASTERINFO* record, int32_t id) {
  if (const int rc = raster_ok(record)) return rc;
  if (id < 1) return GVB_INVALID_PARAM_VALUE;
  record->rastercolumn_id = id;
  return 0;
}

int GV_rasterinfo_get_description(const GV_RASTERINFO* record, char* description) {
  return get(raster_ok(record), description, [&] { get_text(description, record->description); });
}

int GV_rasterinfo_set_description(GV_RASTERINFO* record, const char* description) {
  if (const int rc = raster_ok(record)) return rc;
  return set_text(record->description, description, true);
}

// ---- tiles ----

int GV_rastileinfo_create(GV_RASTILEINFO** record) {
  return create(record, [](GV_RASTILEINFO* r) { put_tag(&r->tag, kTileTag); });
}

// The pixel buffer is not released here. GV_rastileinfo_set_pixel_data stores the caller's
// pointer, so freeing that buffer remains the caller's job.
void GV_rastileinfo_free(GV_RASTILEINFO* record) {
  if (record == nullptr) return;
  put_tag(&record->tag, kTileFreed);
  std::free(record);
}

int GV_rastileinfo_get_band_id(const GV_RASTILEINFO* record, int32_t* id) {
  return get(tile_ok(record), id, [&] { *id = record->band_id; });
}

int GV_rastileinfo_set_band_id(GV_RASTILEINFO* record, int32_t id) {
  if (const int rc = tile_ok(record)) return rc;
  if (id < 1) return GVB_INVALID_PARAM_VALUE;
  record->band_id = id;
  return 0;
}

int GV_rastileinfo_get_rowcol(const GV_RASTILEINFO* record, int32_t* row, int32_t* column) {
  // Null stands for either output missing, so row and column are written together or not at all.
  return get(tile_ok(record), row && column ? row : nullptr, [&] {
    *row = record->row;
    *column = record->column;
  });
}

int GV_rastileinfo_set_rowcol(GV_RASTILEINFO* record, int32_t row, int32_t column) {
  if (const int rc = tile_ok(record)) return rc;
  // Rows and columns start at 1, whereas GV_rastileinfo_set_level accepts 0. Both are checked
  // before either is stored.
  if (row < 1 || column < 1) return GVB_INVALID_PARAM_VALUE;
  record->row = row;
  record->column = column;
  return 0;
}

int GV_rastileinfo_get_level(const GV_RASTILEINFO* record, int32_t* level) {
  return get(tile_ok(record), level, [&] { *level = record->level; });
}

int GV_rastileinfo_set_level(GV_RASTILEINFO* record, int32_t level) {
  if (const int rc = tile_ok(record)) return rc;
  if (level < 0) return GVB_INVALID_PARAM_VALUE;
  record->level = level;
  return 0;
}

int GV_rastileinfo_get_pixel_data(const GV_RASTILEINFO* record, unsigned char** data, int32_t* length) {
  // Hands out the stored pointer, not a copy. A length of zero or less gives a null pointer,
  // whatever the record holds.
  return get(tile_ok(record), data && length ? data : nullptr, [&] {
    *data = record->data_length > 0 ? record->data : nullptr;
    *length = record->data_length;
  });
}

int GV_rastileinfo_set_pixel_data(GV_RASTILEINFO* record, unsigned char* data, int32_t length) {
  if (const int rc = tile_ok(record)) return rc;
  if (data == nullptr) return GVB_INVALID_POINTER;
  if (length < 1) return GVB_INVALID_PARAM_VALUE;
  // The bytes are not copied, so the buffer must stay valid for as long as the record refers to
  // it. The capacity is set to the length, the one size the caller has given.
  record->data = data;
  record->data_length = length;
  record->data_capacity = length;
  return 0;
}

}  // extern "C"
