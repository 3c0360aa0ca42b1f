// The export file format: 8 raw header bytes ("GVBX", major, minor, patch, variant), then in XDR
// the layer record, its coordinate reference and the column definitions, then rows to the end of
// the file (indicator bytes, then the values of the columns that are not null). Readers trust no
// count or length of a file: each is checked against the column or the bytes that follow before
// anything is allocated for it.
#include <stdio_ext.h>
#include <strings.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "admin/adm_export.h"
#include "core/clnt_connection.h"
#include "gm/gm81.h"
#include "system/anno.h"
#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "system/gvs_filter.h"
#include "system/xdr_fields.h"
#include "system/xdr_geometry.h"
#include "system/xdr_records.h"
#include "include/gvb_tables.h"

namespace gvb_admin::exportfile {

namespace {

using namespace gvb::xdr;

constexpr char kTag[4] = {'G', 'v', 'X', '\0'};
constexpr char kFreedTag[4] = {'x', 'E', 'r', '\0'};
constexpr signed char kWrittenHeader[8] = {'G', 'V', 'B', 'X', 3, 0, 2, 10};
constexpr int kFinalVariant = 10;
constexpr int32_t kRowShapePoints = 20000;
constexpr int32_t kDateSizeWritten = 36;
constexpr int32_t kOldDateInts = 9;
constexpr u_int kColumnNameBound = 32;

// Process-wide, as older files need them: the fallback for older files runs until the first row
// that reads, and a 3.0.0 file read without annotation texts keeps them off for good.
std::atomic<bool> first_read{true};
std::atomic<bool> anno_text_setting{true};

bool exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

int minor_version(const GV_FILE* f) { return f->header[5]; }
int patch_level(const GV_FILE* f) { return f->header[6] < 0 ? 0 : f->header[6]; }
int variant(const GV_FILE* f) { return f->header[7]; }
bool decoding(const GV_FILE* f) { return f->xdr.x_op == XDR_DECODE; }
bool standard_stream(const GV_FILE* f) { return f->path == nullptr; }

// A file of our own is used by one call at a time (under its stream's connection lock): its
// reads and writes need no lock of their own. Standard input and output stay as they are.
// Its buffer is large enough that rows rarely wait for the system.
constexpr size_t kFileBuffer = 64 * 1024;
void own_locking(GV_FILE* f) {
  if (standard_stream(f)) return;
  __fsetlocking(f->stream, FSETLOCKING_BYCALLER);
  std::setvbuf(f->stream, nullptr, _IOFBF, kFileBuffer);
}

// The standard-I/O XDR stream, moving each item through the file's buffer in place (the way
// the C library's own getc and putc macros do) and calling fread or fwrite only when the buffer
// is empty, full or not in use: the same bytes, positions and failures as the library's stream,
// without a library call per item. For files of our own only, which no other thread uses.
FILE* file_of(XDR* x) { return static_cast<FILE*>(x->x_private); }

bool_t get_bytes(XDR* x, char* bytes, u_int length) {
  FILE* file = file_of(x);
  if (file->_IO_read_end - file->_IO_read_ptr >= static_cast<ptrdiff_t>(length)) {
    std::memcpy(bytes, file->_IO_read_ptr, length);
    file->_IO_read_ptr += length;
    return TRUE;
  }
  return length == 0 || std::fread(bytes, length, 1, file) == 1;
}
bool_t put_bytes(XDR* x, const char* bytes, u_int length) {
  FILE* file = file_of(x);
  if (file->_IO_write_end - file->_IO_write_ptr >= static_cast<ptrdiff_t>(length)) {
    std::memcpy(file->_IO_write_ptr, bytes, length);
    file->_IO_write_ptr += length;
    return TRUE;
  }
  return length == 0 || std::fwrite(bytes, length, 1, file) == 1;
}
// Words as the library's stream takes them: big-endian, read back without sign extension.
bool_t get_long(XDR* x, long* value) {
  FILE* file = file_of(x);
  uint32_t word;
  if (file->_IO_read_end - file->_IO_read_ptr >= 4) {
    std::memcpy(&word, file->_IO_read_ptr, 4);
    file->_IO_read_ptr += 4;
  } else if (std::fread(&word, 4, 1, file) != 1) {
    return FALSE;
  }
  *value = static_cast<long>(ntohl(word));
  return TRUE;
}
bool_t put_long(XDR* x, const long* value) {
  FILE* file = file_of(x);
  const uint32_t word = htonl(static_cast<uint32_t>(*value));
  if (file->_IO_write_end - file->_IO_write_ptr < 4) return std::fwrite(&word, 4, 1, file) == 1;
  std::memcpy(file->_IO_write_ptr, &word, 4);
  file->_IO_write_ptr += 4;
  return TRUE;
}
u_int get_position(XDR* x) { return static_cast<u_int>(std::ftell(file_of(x))); }
bool_t set_position(XDR* x, u_int position) {
  return std::fseek(file_of(x), static_cast<long>(position), SEEK_SET) < 0 ? FALSE : TRUE;
}
// The next length bytes of the file's buffer, to be filled or read in place, when it holds them
// at a word's alignment (what the stream's inline call promises).
int32_t* in_buffer(XDR* x, u_int length) {
  FILE* file = file_of(x);
  char*& at = x->x_op == XDR_ENCODE ? file->_IO_write_ptr : file->_IO_read_ptr;
  const char* end = x->x_op == XDR_ENCODE ? file->_IO_write_end : file->_IO_read_end;
  if (end - at < static_cast<ptrdiff_t>(length) || reinterpret_cast<uintptr_t>(at) % alignof(int32_t) != 0)
    return nullptr;
  char* bytes = at;
  at += length;
  return reinterpret_cast<int32_t*>(bytes);
}
void flush_on_destroy(XDR* x) { std::fflush(file_of(x)); }

using XdrOps = std::remove_pointer_t<decltype(XDR::x_ops)>;
const XdrOps kFileBufferOps = {get_long,     put_long,  get_bytes,        put_bytes, get_position,
                               set_position, in_buffer, flush_on_destroy, nullptr};

void xdr_over_file(GV_FILE* f, xdr_op direction) {
  if (standard_stream(f)) {
    xdrstdio_create(&f->xdr, f->stream, direction);
    return;
  }
  own_locking(f);
  f->xdr = {};
  f->xdr.x_op = direction;
  f->xdr.x_ops = &kFileBufferOps;
  f->xdr.x_private = f->stream;
}

// The layer and reference layouts of a major version: 2 and 3 the older ones, 4 the full ones.
int layer_record(GV_FILE* f, LAYER* layer) {
  const int major = major_version(f);
  if (major != 2 && major != 3 && major != 4) return GVB_INVALID_PARAM_VALUE;
  const bool ok = major == 4 ? xdr_LAYER(&f->xdr, layer) : xdr_LAYER_30(&f->xdr, layer);
  return ok ? 0 : GVS_EXPORT_READ_FAILED;
}
int coordref_record(GV_FILE* f, GmCoordRef* reference) {
  const int major = major_version(f);
  if (major != 2 && major != 3 && major != 4) return GVB_INVALID_PARAM_VALUE;
  const bool ok = major == 4 ? xdr_COORDREF(&f->xdr, reference) : xdr_COORDREF_30(&f->xdr, reference);
  return ok ? 0 : GVS_EXPORT_READ_FAILED;
}

bool column_record(XDR* x, column_def& c) {
  int32_t size = c.column_type == SB_COLUMN_DATE && x->x_op == XDR_ENCODE ? kDateSizeWritten : c.size;
  if (!full_field_string(x, c.name, kColumnNameBound) || !i32(x, c.column_type) || !i32(x, size) ||
      !i16(x, c.decimal_digits) || !i32(x, c.nullable))
    return false;
  if (x->x_op == XDR_DECODE) c.size = size;
  return true;
}

// A column definition as a file gives it, made fit for the value buffers.
bool usable_column(column_def& c) {
  if (c.column_type < SB_COLUMN_SMALLINT || c.column_type > SB_COLUMN_SHAPE) return false;
  if (c.column_type == SB_COLUMN_STRING && (c.size < 0 || c.size > SB_STRING_COLUMN_MAX)) return false;
  if (c.column_type == SB_COLUMN_DATE) c.size = 0;
  if (c.column_type == SB_COLUMN_DOUBLE && c.size == 38 && c.decimal_digits == 38) c.decimal_digits = 9;
  c.rowid_type = 3;  // a file keeps no row-id column
  return true;
}

void free_shape(GmShape* shape) {
  if (!shape) return;
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
}

GmShape* new_row_shape(const GV_FILE* f) {
  GmShape* shape = nullptr;
  if (GmShapeCreate(f->layer.coordref, &shape) != 0) return nullptr;
  const int32_t flags = f->layer.layer_config;
  bool ok = !(flags & GVB_LAYER_HAS_ANNO) || GVS_anno_create(&shape->anno) == 0;
  if (ok && (flags & GVB_LAYER_HAS_CAD)) {
    shape->cad = static_cast<cad*>(std::calloc(1, sizeof(cad)));
    ok = shape->cad != nullptr;
    if (ok) std::memcpy(shape->cad->tag, GVS_CAD_TAG, sizeof shape->cad->tag);
  }
  if (ok) ok = GVS_comp_feature_alloc(shape, kRowShapePoints, flags, 0) == 0;
  if (!ok) free_shape(shape), shape = nullptr;
  return shape;
}

bool ensure_row_arrays(GV_FILE* f) {
  const size_t n = f->column_count > 0 ? static_cast<size_t>(f->column_count) : 1;
  if (!f->values) f->values = static_cast<void**>(std::calloc(n, sizeof(void*)));
  if (!f->indicators) f->indicators = static_cast<int16_t*>(std::calloc(n, sizeof(int16_t)));
  return f->values && f->indicators;
}

// Reads length bytes (and their padding) into a block of exactly that size, grown as they arrive.
int read_bytes(XDR* x, int32_t length, unsigned char** out) {
  int status = 0;
  *out = reinterpret_cast<unsigned char*>(read_grown(x, static_cast<u_int>(length), 0, &status));
  if (*out) return 0;
  return status == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVS_EXPORT_READ_FAILED;
}

// The four words before a shape's bytes (header word, point count, entity type, byte count),
// the bytes with their padding and the text flag: the same bytes as item by item, moved as one
// XDR block when the shape is small, else as the words, the bytes and the flag.
constexpr u_int kShapeWords = 4;
void put_word(unsigned char* at, int32_t value) {
  const uint32_t big = htonl(static_cast<uint32_t>(value));
  std::memcpy(at, &big, 4);
}
int32_t word_at(const unsigned char* at) {
  uint32_t big;
  std::memcpy(&big, at, 4);
  return static_cast<int32_t>(ntohl(big));
}
u_int padded(int32_t count) { return (static_cast<u_int>(count) + 3u) & ~3u; }
// Bytes whose count is a multiple of 4 are an XDR opaque item of their own, with no padding.
bool whole_words(XDR* x, void* bytes, u_int count) {
  auto* at = static_cast<char*>(bytes);
  return x->x_op == XDR_ENCODE ? XDR_PUTBYTES(x, at, count) : XDR_GETBYTES(x, at, count);
}
// A copy of a compressed feature's bytes, which were just written one by one: a small one byte
// by byte, so that no wider load waits for the narrow stores before it.
void copy_bytes(unsigned char* to, const unsigned char* from, size_t count) {
  if (count > 64) {
    std::memcpy(to, from, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) to[i] = from[i];
}

int write_shape(GV_FILE* f, GmShape* shape) {
  XDR* x = &f->xdr;
  const int32_t count = GVS_get_compressed_buffer_size(shape);
  if (count < 0) return GVS_EXPORT_READ_FAILED;
  const int32_t with_text = shape->anno && GVS_comp_feature_has_anno(shape) == 1 ? 1 : 0;
  constexpr u_int kWordBytes = 4 * kShapeWords;
  const u_int body = padded(count);
  const u_int whole = kWordBytes + body + 4;
  // Filled in the file's buffer when it has room, else in a block of ours that is then written.
  unsigned char block[kWordBytes + GVS_COMP_HEADER_SIZE + 64];
  auto* out = reinterpret_cast<unsigned char*>(XDR_INLINE(x, whole));
  unsigned char* fill = out ? out : block;
  put_word(fill, shape->header);
  put_word(fill + 4, shape->numofpts);
  put_word(fill + 8, shape->entity);
  put_word(fill + 12, count);
  if (out || whole <= sizeof block) {
    if (body > 0) put_word(fill + kWordBytes + body - 4, 0);  // the padding's zero bytes, under the last word
    copy_bytes(fill + kWordBytes, shape->comp_buffer, static_cast<size_t>(count));
    put_word(fill + kWordBytes + body, with_text);
    if (!out && !whole_words(x, block, whole)) return GVS_EXPORT_READ_FAILED;
  } else {
    int32_t flag = with_text;
    if (!whole_words(x, block, kWordBytes) ||
        !xdr_opaque(x, reinterpret_cast<char*>(shape->comp_buffer), static_cast<u_int>(count)) || !i32(x, flag))
      return GVS_EXPORT_READ_FAILED;
  }
  if (!with_text) return 0;
  char* text = shape->anno->text;
  return xdr_string(x, &text, GVS_EXPORT_ANNO_TEXT_BOUND) ? 0 : GVS_EXPORT_READ_FAILED;
}

// Numbers in their XDR words, filled or read in place: a smallint (sign-extended) and an
// integer as a word, a float as the word of its bits, a double as its high word, then its low.
u_int number_bytes(int32_t type) {
  switch (type) {
    case SB_COLUMN_SMALLINT: case SB_COLUMN_INTEGER: case SB_COLUMN_FLOAT: return 4;
    case SB_COLUMN_DOUBLE: return 8;
  }
  return 0;
}
void put_number(unsigned char* at, int32_t type, const void* value) {
  if (type == SB_COLUMN_SMALLINT) {
    int16_t small;
    std::memcpy(&small, value, sizeof small);
    put_word(at, small);
  } else if (type == SB_COLUMN_DOUBLE) {
    uint64_t bits;
    std::memcpy(&bits, value, sizeof bits);
    put_word(at, static_cast<int32_t>(bits >> 32));
    put_word(at + 4, static_cast<int32_t>(bits));
  } else {
    int32_t word;
    std::memcpy(&word, value, sizeof word);
    put_word(at, word);
  }
}
void get_number(const unsigned char* at, int32_t type, void* value) {
  if (type == SB_COLUMN_SMALLINT) {
    const auto small = static_cast<int16_t>(word_at(at));
    std::memcpy(value, &small, sizeof small);
  } else if (type == SB_COLUMN_DOUBLE) {
    const uint64_t bits = uint64_t{static_cast<uint32_t>(word_at(at))} << 32 | static_cast<uint32_t>(word_at(at + 4));
    std::memcpy(value, &bits, sizeof bits);
  } else {
    const int32_t word = word_at(at);
    std::memcpy(value, &word, sizeof word);
  }
}

// The bytes of a row's numbers that follow its indicator bytes, up to its first value of another
// kind (or without a value pointer), whose column comes back through next.
u_int leading_numbers(const GV_FILE* f, void* const* values, int* next) {
  u_int bytes = 0;
  int i = 0;
  for (; i < f->column_count; ++i) {
    if (f->indicators[i] == SB_VALUE_NULL) continue;
    const u_int size = number_bytes(f->columns[i].column_type);
    if (size == 0 || !values[i]) break;
    bytes += size;
  }
  *next = i;
  return bytes;
}

// The values whose XDR routine reads and writes alike: numbers, and strings of at most the
// column's size (the reader's buffer holds size + 1 bytes).
bool plain_value(XDR* x, const column_def& c, void* value) {
  switch (c.column_type) {
    case SB_COLUMN_SMALLINT: return xdr_short(x, static_cast<int16_t*>(value));
    case SB_COLUMN_INTEGER: return xdr_int32_t(x, static_cast<int32_t*>(value));
    case SB_COLUMN_FLOAT: return xdr_float(x, static_cast<float*>(value));
    case SB_COLUMN_DOUBLE: return xdr_double(x, static_cast<double*>(value));
  }
  char* text = static_cast<char*>(value);
  return xdr_string(x, &text, static_cast<u_int>(c.size));
}

int write_value(GV_FILE* f, const column_def& c, void* value) {
  XDR* x = &f->xdr;
  if (!value) return GVB_INVALID_POINTER;
  switch (c.column_type) {
    case SB_COLUMN_SMALLINT: case SB_COLUMN_INTEGER: case SB_COLUMN_FLOAT: case SB_COLUMN_DOUBLE:
    case SB_COLUMN_STRING: return plain_value(x, c, value) ? 0 : GVS_EXPORT_READ_FAILED;
    case SB_COLUMN_BLOB: {
      auto* blob = static_cast<sb_blob*>(value);
      if (blob->length < 0 || (blob->length > 0 && !blob->data)) return GVS_EXPORT_READ_FAILED;
      const bool ok = i32(x, blob->length) &&
                      (blob->length == 0 ||
                       xdr_opaque(x, reinterpret_cast<char*>(blob->data), static_cast<u_int>(blob->length)));
      return ok ? 0 : GVS_EXPORT_READ_FAILED;
    }
    case SB_COLUMN_DATE: return xdr_GV_DATE(x, static_cast<GV_DATE*>(value)) ? 0 : GVS_EXPORT_READ_FAILED;
    case SB_COLUMN_SHAPE: return write_shape(f, static_cast<GmShape*>(value));
  }
  return GVS_EXPORT_BAD_COLUMN_TYPE;
}

// The annotation text after a shape's bytes: always for newer files, for 3.0.0 files only while
// the process-wide setting is on. A text for a layer without annotation has nowhere to go.
bool reads_text_flag(const GV_FILE* f) {
  return !(minor_version(f) == 0 && patch_level(f) == 0 && !anno_text_setting.load());
}
int read_anno_text(GV_FILE* f, GmShape* shape, int32_t with_text) {
  if (with_text != 1) return 0;
  if (!shape->anno) return GVS_EXPORT_INVALID_FILE;
  char text[GVS_EXPORT_ANNO_TEXT_BOUND + 1];
  char* into = text;
  if (!xdr_string(&f->xdr, &into, GVS_EXPORT_ANNO_TEXT_BOUND) || std::strlen(text) >= sizeof shape->anno->text)
    return GVS_EXPORT_READ_FAILED;
  std::strcpy(shape->anno->text, text);
  return 0;
}

int read_shape(GV_FILE* f, GmShape* shape) {
  XDR* x = &f->xdr;
  unsigned char words[4 * kShapeWords];
  if (!whole_words(x, words, sizeof words)) return GVS_EXPORT_READ_FAILED;
  shape->header = word_at(words);
  shape->numofpts = word_at(words + 4);
  shape->entity = static_cast<int16_t>(word_at(words + 8));
  const int32_t count = word_at(words + 12);
  if (count <= 0) return GVS_EXPORT_READ_FAILED;
  const bool flag_follows = reads_text_flag(f);
  // The bytes, their padding and (when it follows) the flag in one block when the buffer holds it.
  const u_int block = padded(count) + (flag_follows ? 4 : 0);
  int32_t with_text = 0;
  if (block <= static_cast<u_int>(shape->comp_size)) {
    if (!whole_words(x, shape->comp_buffer, block)) return GVS_EXPORT_READ_FAILED;
    if (flag_follows) with_text = word_at(shape->comp_buffer + padded(count));
  } else {
    unsigned char* bytes = nullptr;
    if (const int rc = read_bytes(x, count, &bytes); rc != 0) return rc;
    std::free(shape->comp_buffer);
    shape->comp_buffer = bytes;
    shape->comp_size = count;
    if (flag_follows && !i32(x, with_text)) return GVS_EXPORT_READ_FAILED;
  }
  if (GVS_comp_feature_check_received(shape, count) != 0) return GVS_EXPORT_READ_FAILED;
  if (shape->anno) shape->anno->text[0] = '\0';
  return read_anno_text(f, shape, with_text);
}

// Dates of files before patch level 2 that are not final: a counted array of at most nine ints.
bool read_old_date(XDR* x, GV_DATE* date) {
  std::memset(date, 0, sizeof *date);
  int32_t* items = &date->tm_sec;
  u_int count = 0;
  if (!xdr_u_int(x, &count) || count > kOldDateInts) return false;
  for (u_int i = 0; i < count; ++i)
    if (!i32(x, items[i])) return false;
  return true;
}

int read_value(GV_FILE* f, int i) {
  XDR* x = &f->xdr;
  const column_def& c = f->columns[i];
  void* value = f->buffers[i];
  switch (c.column_type) {
    case SB_COLUMN_SMALLINT: case SB_COLUMN_INTEGER: case SB_COLUMN_FLOAT: case SB_COLUMN_DOUBLE:
    case SB_COLUMN_STRING: return plain_value(x, c, value) ? 0 : GVS_EXPORT_READ_FAILED;
    case SB_COLUMN_BLOB: {
      auto* blob = static_cast<sb_blob*>(value);
      int32_t length = 0;
      if (!i32(x, length) || length < 0) return GVS_EXPORT_READ_FAILED;
      if (length == 0) return 0;
      if (const int rc = read_bytes(x, length, &blob->data); rc != 0) return rc;
      blob->length = blob->capacity = length;
      return 0;
    }
    case SB_COLUMN_DATE: {
      auto* date = static_cast<GV_DATE*>(value);
      const bool ok = patch_level(f) >= 2 || variant(f) == kFinalVariant ? xdr_GV_DATE(x, date) : read_old_date(x, date);
      return ok ? 0 : GVS_EXPORT_READ_FAILED;
    }
    case SB_COLUMN_SHAPE: return read_shape(f, static_cast<GmShape*>(value));
  }
  std::fprintf(f->diagnostics, "Invalid GVB Data Type (%d)\n", c.column_type);
  return 0;
}

void release_blobs(GV_FILE* f) {
  for (int i = 0; f->buffers && i < f->column_count; ++i) {
    if (f->columns[i].column_type != SB_COLUMN_BLOB || !f->buffers[i]) continue;
    auto* blob = static_cast<sb_blob*>(f->buffers[i]);
    std::free(blob->data);
    *blob = {};
  }
}

// A row's shape refused as its decoding would refuse it. The stream decodes it into the
// caller's shape, so plain geometry is walked here without being stored; annotation and CAD
// parts are decoded, since their records take part in what is refused.
int check_row_shape(GmShape* shape) {
  if (shape->comp_buffer[5] & (GVS_CONTENT_ANNO | GVS_CONTENT_CAD)) return GVS_feature_uncompress(0, shape);
  return GVS_feature_check(shape->comp_buffer, shape->comp_size, shape->numofpts);
}

int read_row_once(GV_FILE* f) {
  release_blobs(f);
  if (f->stream->_IO_read_ptr >= f->stream->_IO_read_end) {  // nothing buffered: look for the end
    const int next = std::getc(f->stream);
    if (next == EOF) return GVS_EXPORT_END_OF_ROWS;
    std::ungetc(next, f->stream);
  }
  unsigned char indicators[GVS_EXPORT_MAX_COLUMNS];  // with their padding
  if (!whole_words(&f->xdr, indicators, padded(f->column_count))) return GVS_EXPORT_READ_FAILED;
  for (int i = 0; i < f->column_count; ++i) f->indicators[i] = indicators[i];
  // The numbers after the indicator bytes straight from the file's buffer when it holds them all.
  int next = 0;
  const u_int numbers = leading_numbers(f, f->buffers, &next);
  const auto* in = numbers > 0 ? reinterpret_cast<const unsigned char*>(XDR_INLINE(&f->xdr, numbers)) : nullptr;
  for (int i = 0; in && i < next; ++i) {
    if (f->indicators[i] == SB_VALUE_NULL) continue;
    get_number(in, f->columns[i].column_type, f->buffers[i]);
    in += number_bytes(f->columns[i].column_type);
  }
  if (numbers > 0 && !in) next = 0;
  for (int i = next; i < f->column_count; ++i) {
    if (f->indicators[i] == SB_VALUE_NULL) continue;
    if (const int rc = read_value(f, i); rc != 0) return rc;
  }
  for (int i = 0; i < f->column_count; ++i) {
    if (f->columns[i].column_type != SB_COLUMN_SHAPE || f->indicators[i] == SB_VALUE_NULL) continue;
    if (check_row_shape(static_cast<GmShape*>(f->buffers[i])) != 0) return GVS_EXPORT_READ_FAILED;
  }
  return 0;
}

// Retries the older layouts allow a row: 3.0.0 files one (without annotation texts), other
// 3.0 files before the final variant one when they hold dates.
int retries_allowed(const GV_FILE* f) {
  if (minor_version(f) != 0) return 0;
  if (patch_level(f) == 0) return 1;
  bool has_date = false;
  for (int i = 0; i < f->column_count; ++i) has_date |= f->columns[i].column_type == SB_COLUMN_DATE;
  return variant(f) != kFinalVariant && has_date ? 1 : 0;
}

}  // namespace

int resolve_name(const char* name, char* resolved, size_t size) {
  if (std::strcmp(name, "-") == 0) {
    std::snprintf(resolved, size, "-");
    return 0;
  }
  std::string extended = name;
  const char* slash = std::strrchr(name, '/');
  const char* last = slash ? slash + 1 : name;
  const char* dot = std::strchr(last, '.');
  if (!dot) extended += ".gvx";
  else if (dot[1] == '\0') extended += "gvx";
  else if (strcasecmp(dot + 1, "GVX") != 0) extended += ".gvx";
  const bool callers_own = extended != name && exists(name);
  const std::string chosen = callers_own ? std::string(name) : extended;
  const size_t slash_at = chosen.rfind('/');
  const size_t last_part = slash_at == std::string::npos ? chosen.size() : chosen.size() - slash_at - 1;
  if (chosen.size() >= size || chosen.size() >= GVS_EXPORT_NAME_SIZE || last_part > GVS_EXPORT_LAST_PART_LIMIT)
    return GVB_INVALID_PARAM_VALUE;
  std::memcpy(resolved, chosen.c_str(), chosen.size() + 1);
  return callers_own || exists(resolved) ? 0 : GVS_EXPORT_NOT_FOUND;
}

int create(const char* name, const LAYER& layer, int16_t count, const column_def* columns, GV_FILE** out) {
  *out = nullptr;
  const bool standard = std::strcmp(name, "-") == 0;
  if (!standard && std::strlen(name) > GVS_EXPORT_PATH_LIMIT) return GVB_INVALID_PARAM_VALUE;
  auto* f = static_cast<GV_FILE*>(std::calloc(1, sizeof(GV_FILE)));
  if (!f) return GVB_CLIENT_NO_MEMORY;
  std::memcpy(f->tag, kTag, sizeof f->tag);
  std::memcpy(f->header, kWrittenHeader, sizeof f->header);
  f->diagnostics = stderr;
  f->layer = layer;
  f->layer.coordref = nullptr;
  int rc = GmCoordRefCreate(&f->layer.coordref);
  if (rc == 0 && layer.coordref) rc = GmCoordRefDuplicate(layer.coordref, f->layer.coordref);
  if (rc != 0) rc = GVS_map_shape_error_to_client(rc);
  if (rc == 0) rc = GVS_column_def_duplicate(count, columns, &f->column_count, &f->columns);
  if (rc == 0 && !standard) {
    // Made exclusively: a file that appeared since the caller looked is left alone.
    f->stream = std::fopen(name, "w+bx");
    if (!f->stream) rc = errno == EEXIST ? GVS_EXPORT_EXISTS : GVS_EXPORT_CANNOT_OPEN;
    if (rc == 0 && !(f->path = strdup(name))) {
      std::fclose(f->stream);
      std::remove(name);
      f->stream = nullptr;
      rc = GVB_CLIENT_NO_MEMORY;
    }
  } else if (rc == 0) {
    f->stream = stdout;
  }
  if (rc != 0) {
    close(f);
    return rc;
  }
  xdr_over_file(f, XDR_ENCODE);
  *out = f;
  return 0;
}

int write_head(GV_FILE* f) {
  if (std::fwrite(f->header, 1, sizeof f->header, f->stream) != sizeof f->header) return GVS_EXPORT_READ_FAILED;
  if (const int rc = layer_record(f, &f->layer); rc != 0) return rc;
  // The description stands in the reference while it is written; the reference stays as it was.
  GmCoordRef* reference = f->layer.coordref;
  char description[GM_DESCRIPTION_MAX];
  if (const int rc = GmCoordRefGetDescription(reference, description); rc != 0)
    return GVS_map_shape_error_to_client(rc);
  char* own_text = reference->srtext;
  reference->srtext = description;
  const int rc = coordref_record(f, reference);
  reference->srtext = own_text;
  if (rc != 0) return rc;
  int16_t count = f->column_count;
  if (!xdr_short(&f->xdr, &count)) return GVS_EXPORT_READ_FAILED;
  for (int i = 0; i < f->column_count; ++i)
    if (!column_record(&f->xdr, f->columns[i])) return GVS_EXPORT_READ_FAILED;
  return 0;
}

int open(const char* name, GV_FILE** out) {
  *out = nullptr;
  if (!name) return GVB_INVALID_POINTER;
  if (name[0] == '\0') return GVB_INVALID_PARAM_VALUE;
  auto* f = static_cast<GV_FILE*>(std::calloc(1, sizeof(GV_FILE)));
  if (!f) return GVB_CLIENT_NO_MEMORY;
  std::memcpy(f->tag, kTag, sizeof f->tag);
  f->diagnostics = stderr;
  int rc = 0;
  if (std::strcmp(name, "-") == 0) {
    f->stream = stdin;
  } else if (!(f->path = strdup(name))) {
    rc = GVB_CLIENT_NO_MEMORY;
  } else if (!(f->stream = std::fopen(name, "rb"))) {
    rc = GVS_EXPORT_CANNOT_OPEN;
  }
  if (rc == 0) {
    xdr_over_file(f, XDR_DECODE);
    const bool whole = std::fread(f->header, 1, sizeof f->header, f->stream) == sizeof f->header;
    if (!whole || std::memcmp(f->header, "GVBX", 4) != 0 ||
        std::strcmp(GVS_export_variant_name(f->header[7]), "Invalid_variant_code") == 0)
      rc = GVS_EXPORT_INVALID_FILE;
  }
  const int major = f->header[4], minor = f->header[5];
  if (rc == 0 && !((major == 3 && minor == 0) || (major == 2 && minor == 1)))
    rc = major < 8 ? GVS_EXPORT_INVALID_FILE : GVS_EXPORT_BAD_HANDLE;
  if (rc != 0) {
    close(f);
    return rc;
  }
  *out = f;
  return 0;
}

int read_head(GV_FILE* f) {
  std::memset(&f->layer, 0, sizeof f->layer);
  if (GVS_initialize_layerinfo(&f->layer) != 0) return GVS_EXPORT_NO_COORDREF;
  if (const int rc = layer_record(f, &f->layer); rc != 0) return rc;
  if (const int rc = coordref_record(f, f->layer.coordref); rc != 0) return rc;
  if (f->layer.coordref->srtext) GmCoordRefSetByDescription(f->layer.coordref, f->layer.coordref->srtext);
  int16_t count = 0;
  if (!xdr_short(&f->xdr, &count) || count < 0 || count > GVS_EXPORT_MAX_COLUMNS) return GVS_EXPORT_READ_FAILED;
  f->columns = static_cast<column_def*>(std::calloc(count > 0 ? count : 1, sizeof(column_def)));
  if (!f->columns) return GVB_CLIENT_NO_MEMORY;
  f->column_count = count;
  for (int i = 0; i < count; ++i)
    if (!column_record(&f->xdr, f->columns[i]) || !usable_column(f->columns[i])) return GVS_EXPORT_READ_FAILED;
  return 0;
}

int prepare_read_buffers(GV_FILE* f) {
  release_read_buffers(f);
  if (!ensure_row_arrays(f)) return GVB_CLIENT_NO_MEMORY;
  f->buffers = static_cast<void**>(std::calloc(f->column_count > 0 ? f->column_count : 1, sizeof(void*)));
  if (!f->buffers) return GVB_CLIENT_NO_MEMORY;
  for (int i = 0; i < f->column_count; ++i) {
    const column_def& c = f->columns[i];
    size_t size = 0;
    switch (c.column_type) {
      case SB_COLUMN_SMALLINT: size = 2; break;
      case SB_COLUMN_INTEGER: case SB_COLUMN_FLOAT: size = 4; break;
      case SB_COLUMN_DOUBLE: size = 8; break;
      case SB_COLUMN_STRING: size = static_cast<size_t>(c.size) + 1; break;
      case SB_COLUMN_BLOB: size = sizeof(sb_blob); break;
      case SB_COLUMN_DATE: size = sizeof(GV_DATE); break;
      case SB_COLUMN_SHAPE: break;
      default: return GVS_EXPORT_BAD_COLUMN_TYPE;
    }
    f->buffers[i] = c.column_type == SB_COLUMN_SHAPE ? static_cast<void*>(new_row_shape(f)) : std::calloc(1, size);
    if (!f->buffers[i]) return GVB_CLIENT_NO_MEMORY;
    f->values[i] = f->buffers[i];
    f->indicators[i] = SB_VALUE_PRESENT;
  }
  return 0;
}

void release_read_buffers(GV_FILE* f) {
  release_blobs(f);
  for (int i = 0; f->buffers && i < f->column_count; ++i) {
    if (f->columns[i].column_type == SB_COLUMN_SHAPE) free_shape(static_cast<GmShape*>(f->buffers[i]));
    else std::free(f->buffers[i]);
    if (f->values) f->values[i] = nullptr;
  }
  std::free(f->buffers);
  f->buffers = nullptr;
}

int prepare_write_map(GV_FILE* f) {
  release_read_buffers(f);
  if (!ensure_row_arrays(f)) return GVB_CLIENT_NO_MEMORY;
  std::free(f->write_map);
  f->write_map = static_cast<int16_t*>(std::calloc(f->column_count > 0 ? f->column_count : 1, sizeof(int16_t)));
  return f->write_map ? 0 : GVB_CLIENT_NO_MEMORY;
}

int write_row(GV_FILE* f) {
  if (decoding(f)) return GVS_EXPORT_READ_FAILED;
  if (f->column_count <= 0) return 0;
  // The indicator bytes (padded with zero bytes) and the numbers after them, filled in one go:
  // in the file's buffer when it has room, else in a block of ours that is then written.
  const u_int indicator_bytes = padded(f->column_count);
  int next = 0;
  u_int lead = indicator_bytes + leading_numbers(f, f->values, &next);
  unsigned char block[2 * GVS_EXPORT_MAX_COLUMNS];
  auto* out = reinterpret_cast<unsigned char*>(XDR_INLINE(&f->xdr, lead));
  if (!out && lead > sizeof block) lead = indicator_bytes, next = 0;
  unsigned char* fill = out ? out : block;
  put_word(fill + indicator_bytes - 4, 0);  // the padding's zero bytes, under the last word
  for (int i = 0; i < f->column_count; ++i) fill[i] = static_cast<unsigned char>(f->indicators[i] & 0xff);
  unsigned char* at = fill + indicator_bytes;
  for (int i = 0; i < next; ++i) {
    if (f->indicators[i] == SB_VALUE_NULL) continue;
    put_number(at, f->columns[i].column_type, f->values[i]);
    at += number_bytes(f->columns[i].column_type);
  }
  if (!out && !whole_words(&f->xdr, block, lead)) return GVS_EXPORT_READ_FAILED;
  for (int i = next; i < f->column_count; ++i) {
    if (f->indicators[i] == SB_VALUE_NULL) continue;
    if (const int rc = write_value(f, f->columns[i], f->values[i]); rc != 0) return rc;
  }
  return 0;
}

int read_row(GV_FILE* f) {
  if (!decoding(f) || !f->buffers) return GVS_EXPORT_READ_FAILED;
  int retries = first_read.load() ? retries_allowed(f) : 0;
  const u_int start = retries > 0 ? xdr_getpos(&f->xdr) : 0;  // asks the system: only when needed
  int rc = read_row_once(f);
  int tried = 0;
  while (rc != 0 && rc != GVS_EXPORT_END_OF_ROWS && retries-- > 0) {
    if (tried == 0) std::fputs("*** WARNING ***  May be reading older version of export file.\n", f->diagnostics);
    if (patch_level(f) == 0) anno_text_setting.store(false);
    if (!xdr_setpos(&f->xdr, start)) break;
    ++tried;
    rc = read_row_once(f);
  }
  if (tried > 0) std::fputs(rc != 0 ? "Error in reading record...\n\n" : "\n", f->diagnostics);
  if (rc == 0) first_read.store(false);
  return rc;
}

int close(GV_FILE* f) {
  if (!f || std::memcmp(f->tag, kTag, sizeof f->tag) != 0) return GVB_INVALID_POINTER;
  int rc = 0;
  if (f->stream) {
    const bool written = !decoding(f);
    if (f->xdr.x_ops) xdr_destroy(&f->xdr);  // flushes what is written
    if (written && (std::fflush(f->stream) != 0 || std::ferror(f->stream))) rc = GVS_EXPORT_CANNOT_OPEN;
    if (!standard_stream(f) && std::fclose(f->stream) != 0 && written) rc = GVS_EXPORT_CANNOT_OPEN;
  }
  release_read_buffers(f);
  std::free(f->path);
  if (f->layer.coordref) GmCoordRefFree(f->layer.coordref);
  std::free(f->columns);
  std::free(f->values);
  std::free(f->indicators);
  std::free(f->read_map);
  std::free(f->write_map);
  std::memcpy(f->tag, kFreedTag, sizeof f->tag);
  std::free(f);
  return rc;
}

}  // namespace gvb_admin::exportfile

extern "C" const char* GVS_export_variant_name(int32_t code) {
  switch (code) {
    case 1: return "Development";
    case 2: return "In_House";
    case 3: return "Spatial_Index_Order";
    case 4: return "Exchange";
    case 10: return "Final";
  }
  return "Invalid_variant_code";
}
