/*
 * Packs table rows, blobs and coordinate references into one memory block and unpacks them again,
 * in the host's native layout or in XDR. A buffer serves one side at a time. The put calls check
 * room, write through BlockWriter and then move bytes_used up; the get calls read through
 * BlockReader up to end_of_data, and reading a row counts row_count down. Both share the buffer's
 * cursor, so a detour or a failed put has to set it back. A row lies as indicators, extra values
 * and plain values, followed by its blobs in column order.
 */
#include "system/strm_buf.h"
#include "system/unaligned_value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"
#include "system/gvs_buffer.h"
#include "system/so_native.h"

namespace {

// Stands both for a column with no blob bytes in the block and for a buffer with no open blob.
// Real values are offsets from 0 upward, so the code tests for < 0.
constexpr int kNoBlob = -1;

bool is_xdr(const strm_buf* b) { return b->encoding == SB_XDR; }
// Zero bytes that bring n up to a multiple of 4. For n = 5 the remainder is 1 and the result 3;
// for n = 8 the inner term is 4, which the outer % 4 turns into 0.
int32_t xdr_pad(int64_t n) { return static_cast<int32_t>((4 - n % 4) % 4); }

// Byte order of one item: native is the host's little-endian order, XDR big-endian.
void store(unsigned char* at, const void* value, int n, bool big_endian) {
  if (!big_endian) {
    // Items follow one another without alignment, so the bytes are copied rather than assigned
    // through a typed pointer.
    std::memcpy(at, value, n);
    return;
  }
  const auto* v = static_cast<const unsigned char*>(value);
  // The last byte in memory goes out first: the int 1, held as 01 00 00 00, is stored as 00 00 00
  // 01. Eight-byte doubles are reversed as a whole in the same way.
  for (int i = 0; i < n; ++i) at[i] = v[n - 1 - i];
}
void load(const unsigned char* at, void* value, int n, bool big_endian) {
  if (!big_endian) {
    std::memcpy(value, at, n);
    return;
  }
  auto* v = static_cast<unsigned char*>(value);
  for (int i = 0; i < n; ++i) v[i] = at[n - 1 - i];
}

// Writes items at the buffer's cursor, never past the block. Every call answers false once
// an item did not fit; the cursor then stays where the failing item began.
class BlockWriter {
 public:
  explicit BlockWriter(strm_buf* b) : b_(b), xdr_(is_xdr(b)) {}

  bool i16(int16_t v) { return xdr_ ? i32(v) : put(&v, 2); }
  bool i32(int32_t v) { return put(&v, 4); }
  bool f32(float v) { return put(&v, 4); }
  bool f64(double v) { return put(&v, 8); }
  // Raw bytes; in XDR an opaque item, padded with zero bytes to a multiple of 4.
  bool bytes(const void* data, int32_t n) {
    // The padding is part of the room check, so zeros() cannot fail after the data has been
    // copied. For n = 5 in XDR, 8 bytes must be free.
    if (n < 0 || !fits(n + (xdr_ ? xdr_pad(n) : 0))) return false;
    if (n > 0) std::memcpy(b_->block + b_->cursor, data, n);
    b_->cursor += n;
    return !xdr_ || zeros(xdr_pad(n));
  }
  bool zeros(int32_t n) {
    if (!fits(n)) return false;
    std::memset(b_->block + b_->cursor, 0, n);
    b_->cursor += n;
    return true;
  }
  // A string value: L = strlen + 1, then native the L bytes with the terminator, XDR the
  // string item (its length, its characters, zero bytes to a multiple of 4).
  bool string(const char* s) {
    const auto len = static_cast<int32_t>(std::strlen(s));
    // "abc" takes 8 bytes native: the int 4, then three letters and the terminator. XDR takes 12:
    // the ints 4 and 3, three letters and one padding byte. "abcd" has no zero after it in XDR, so
    // the reader must add the terminator itself.
    if (!i32(len + 1)) return false;
    if (!xdr_) return bytes(s, len + 1);
    return len <= SB_STRING_BOUND && i32(len) && bytes(s, len);
  }

 private:
  // The sum is formed in 64 bits, so a huge n answers false instead of wrapping round.
  bool fits(int64_t n) const { return b_->cursor + n <= b_->block_size; }
  bool put(const void* v, int n) {
    if (xdr_ && n == 2) {  // an XDR short is a whole int
      // Widening keeps the sign: -1 goes out as four FF bytes.
      const int32_t wide = *static_cast<const int16_t*>(v);
      return put(&wide, 4);
    }
    if (!fits(n)) return false;
    store(b_->block + b_->cursor, v, n, xdr_);
    b_->cursor += n;
    return true;
  }
  strm_buf* b_;
  bool xdr_;
};

// Reads items at the buffer's cursor, never past the end of the received data.
class BlockReader {
 public:
  explicit BlockReader(strm_buf* b) : b_(b), xdr_(is_xdr(b)) {}

  // Pairs with BlockWriter::i16: in XDR a short takes 4 bytes on the wire, of which the low 16
  // bits are kept. Reading only 2 would shift every item after it.
  bool i16(int16_t* v) {
    if (!xdr_) return get(v, 2);
    int32_t wide = 0;
    if (!get(&wide, 4)) return false;
    *v = static_cast<int16_t>(wide);
    return true;
  }
  bool i32(int32_t* v) { return get(v, 4); }
  bool f32(float* v) { return get(v, 4); }
  bool f64(double* v) { return get(v, 8); }
  // Steps over n raw bytes (and XDR padding), answering where they start.
  const unsigned char* skip(int32_t n) {
    // n often comes straight from the data. Adding the padding in 64 bits keeps a length near
    // INT32_MAX from wrapping, and a negative one answers nullptr with the cursor unmoved.
    const int64_t step = static_cast<int64_t>(n) + (xdr_ ? xdr_pad(n) : 0);
    if (n < 0 || !left(step)) return nullptr;
    const unsigned char* at = b_->block + b_->cursor;
    b_->cursor += static_cast<int32_t>(step);
    return at;
  }
  // A string value (see BlockWriter::string). Native: a pointer into the block, checked to
  // end with its terminator. XDR: copied into out, which holds capacity bytes.
  bool string(const char** native_text, char* out, int32_t capacity) {
    int32_t stored = 0;
    if (!i32(&stored)) return false;
    if (!xdr_) {
      const unsigned char* at = stored >= 1 ? skip(stored) : nullptr;
      // The first zero must be the last stored byte. With stored = 4, the bytes a b c 0 pass,
      // while a 0 c 0 is refused because strlen would disagree with the stored length.
      if (at == nullptr || at[stored - 1] != '\0' || std::memchr(at, 0, stored) != at + stored - 1)
        return false;
      *native_text = reinterpret_cast<const char*>(at);
      return true;
    }
    int32_t len = 0;
    // len must stay below capacity to leave a byte for the terminator added further down. The two
    // lengths must also agree: stored = 4 goes with len = 3.
    if (!i32(&len) || len < 0 || len > SB_STRING_BOUND || len >= capacity || stored != len + 1)
      return false;
    const unsigned char* at = skip(len);
    if (at == nullptr || std::memchr(at, 0, len) != nullptr) return false;
    std::memcpy(out, at, len);
    out[len] = '\0';
    return true;
  }

 private:
  // The limit is end_of_data and not block_size, since the block may be larger than what was
  // received.
  bool left(int64_t n) const { return b_->cursor + n <= b_->end_of_data; }
  bool get(void* v, int n) {
    if (!left(n)) return false;
    load(b_->block + b_->cursor, v, n, xdr_);
    b_->cursor += n;
    return true;
  }
  strm_buf* b_;
  bool xdr_;
};

// SB_init leaves the block pointer null, so each put calls this before it writes.
int ensure_block(strm_buf* b) {
  return gvs_ensure_block(&b->block, b->block_size, "buffer_alloc stream buffer block");
}

// The blob position table of a reading buffer.
int ensure_positions(strm_buf* b) {
  if (b->blob_positions == nullptr) {
    b->blob_positions = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * SB_MAX_COLUMNS));
    if (b->blob_positions == nullptr) return GVB_READ_NO_MEMORY;
  }
  // Cleared for each row that has blob columns. Otherwise a blob missing from this buffer would be
  // found at the offset of an earlier row's blob.
  for (int i = 0; i < SB_MAX_COLUMNS; ++i) b->blob_positions[i] = kNoBlob;
  return 0;
}

const GmShape* shape_of(const stream_row* row, int column) {
  return static_cast<const GmShape*>(row->values[column]);
}

// Bytes a row takes (the room check): an estimate at least as large as what is written. An
// invalid column type is reported under the caller's name and gives -1.
int row_size(const stream_row* row, bool xdr, const char* caller) {
  // Every column has an indicator, present or not: 2 bytes native, 4 in XDR. Three columns and one
  // extra value make 3 * 2 + 4 = 10 bytes native and 3 * 4 + 4 = 16 in XDR.
  int64_t size = static_cast<int64_t>(row->column_count) * (xdr ? 4 : 2) + 4 * row->extra_count;
  for (int i = 0; i < row->column_count; ++i) {
    if (row->indicators[i] != SB_VALUE_PRESENT) continue;
    const int32_t type = row->columns[i].column_type;
    switch (type) {
      case SB_COLUMN_SMALLINT: size += xdr ? 4 : 2; break;
      case SB_COLUMN_INTEGER: case SB_COLUMN_FLOAT: case SB_COLUMN_RASTER: size += 4; break;
      case SB_COLUMN_DOUBLE: size += 8; break;
      case SB_COLUMN_STRING: {
        const char* text = static_cast<const char*>(row->values[i]);
        // Leaves some slack: "abc" is counted as 12 bytes native and 16 in XDR, while
        // BlockWriter::string writes 8 and 12.
        size += (text ? std::strlen(text) : 0) + (xdr ? 13 : 9);
        break;
      }
      // Blob bytes are not part of the row's size; SB_put_blob does its own room check for each
      // piece.
      case SB_COLUMN_BLOB: break;
      case SB_COLUMN_DATE: size += xdr ? 40 : 36; break;
      case SB_COLUMN_SHAPE: {
        const GmShape* shape = shape_of(row, i);
        // SB_put_coordref comes here without the check for null values that SB_put_row makes, so a
        // null shape, like a null string above, has to be tolerated.
        if (shape == nullptr) break;
        const int32_t n = GVS_get_compressed_buffer_size(shape);
        size += (n > 0 ? n : 0) + (xdr ? 20 : 14);
        if (shape->anno != nullptr) size += std::strlen(shape->anno->text) + (xdr ? 9 : 5);
        break;
      }
      default:
        std::fprintf(stderr, "%s::Invalid data column type (%ld)\n", caller,
                     static_cast<long>(type));
        return -1;
    }
  }
  // Clamped instead of wrapped, so an enormous row still looks too large to check_room and does
  // not turn into a small or negative size.
  return size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
}

bool row_has_blob_column(const stream_row* row) {
  for (int i = 0; i < row->column_count; ++i)
    if (row->columns[i].column_type == SB_COLUMN_BLOB) return true;
  return false;
}

// The precondition for every loop over a row's arrays. The column limit also keeps column numbers
// inside blob_positions, which has SB_MAX_COLUMNS entries.
bool row_is_usable(const stream_row* row) {
  return row->column_count >= 0 && row->column_count <= SB_MAX_COLUMNS &&
         (row->column_count == 0 || (row->columns && row->indicators && row->values)) &&
         (row->extra_count <= 0 || row->extra_values != nullptr);
}

// A present shape: header, annotation text when the shape has an annotation record, then the
// compressed feature's size and bytes.
bool write_shape(BlockWriter& w, const GmShape* shape) {
  const int32_t n = GVS_get_compressed_buffer_size(shape);
  // n may not exceed comp_size, or the copy would read past the shape's compressed buffer. An
  // empty feature needs no buffer at all.
  if (n < 0 || n > shape->comp_size || (n > 0 && shape->comp_buffer == nullptr)) return false;
  if (!w.i32(shape->fid) || !w.i32(shape->numofpts) || !w.i16(shape->entity)) return false;
  // Nothing in the stream marks whether the text is there. The reading shape must have an
  // annotation record exactly when the written one has, or the reader takes the text's length for
  // the feature size.
  if (shape->anno != nullptr && !w.string(shape->anno->text)) return false;
  return w.i32(n) && w.bytes(shape->comp_buffer, n);
}

bool write_value(BlockWriter& w, int32_t type, const void* value) {
  switch (type) {
    // A received native row's values stand unaligned in its block: copy them out.
    case SB_COLUMN_SMALLINT: return w.i16(gvb::load_unaligned<int16_t>(value));
    case SB_COLUMN_INTEGER: case SB_COLUMN_RASTER: return w.i32(gvb::load_unaligned<int32_t>(value));
    case SB_COLUMN_FLOAT: return w.f32(gvb::load_unaligned<float>(value));
    case SB_COLUMN_DOUBLE: return w.f64(gvb::load_unaligned<double>(value));
    case SB_COLUMN_STRING: return w.string(static_cast<const char*>(value));
    case SB_COLUMN_DATE: {
      const auto* fields = static_cast<const unsigned char*>(value);
      // The date goes out as separate 4-byte words so that XDR reverses each word on its own; one
      // copy of the whole would leave them in host order.
      for (int i = 0; i < SB_DATE_SIZE / 4; ++i)
        if (!w.i32(gvb::load_unaligned<int32_t>(fields + 4 * i))) return false;
      return true;
    }
    case SB_COLUMN_SHAPE: return write_shape(w, static_cast<const GmShape*>(value));
  }
  return false;
}

bool read_shape(BlockReader& r, GmShape* shape, int32_t compress_flags) {
  int32_t fid = 0, points = 0, n = 0;
  int16_t entity = 0;
  if (!r.i32(&fid) || !r.i32(&points) || !r.i16(&entity)) return false;
  // Slots from GVS_allocate_row_pointers start as zeroed memory, so a shape without the tag is set
  // up on first use. Later rows reuse it with the buffer it already has.
  if (shape->tag != GM_SHAPE_TAG && GmsShapeSetActive(shape) != 0) return false;
  shape->fid = fid;
  shape->numofpts = points;
  shape->entity = entity;
  if (shape->anno != nullptr) {
    const char* native_text = nullptr;
    if (!r.string(&native_text, shape->anno->text, GVS_ANNO_TEXT_SIZE)) return false;
    // Set only for a native buffer, as XDR has already decoded into anno->text. The length test
    // keeps room for the terminator that strcpy copies along.
    if (native_text != nullptr) {
      if (std::strlen(native_text) >= GVS_ANNO_TEXT_SIZE) return false;
      std::strcpy(shape->anno->text, native_text);
    }
  }
  // The caller recomputes what the wire leaves out.
  shape->envelope = GmEnvelope{};
  shape->calc_flags = 0;
  std::memset(shape->header_spare, 0, sizeof shape->header_spare);
  shape->area = 0;
  shape->length = 0;
  if (!r.i32(&n) || n < 0) return false;
  const unsigned char* bytes = r.skip(n);
  // A feature whose header announces more or less than its bytes is refused: decoding it would
  // reach what an earlier row left in the shape's buffer.
  if (bytes == nullptr || !gvb::native::whole_compressed_feature(bytes, n)) return false;
  if (GVS_comp_feature_alloc_by_size(shape, compress_flags, n) != 0) return false;
  // The shape gets its own copy, so unlike native strings and numbers it stays valid once the
  // block is reused.
  std::memcpy(shape->comp_buffer, bytes, n);
  return true;
}

// Reads a present value. Native values of fixed size and strings stay in the block (the value
// pointer points there); XDR values are decoded into the column's slot.
bool read_value(BlockReader& r, strm_buf* b, stream_row* row, int i) {
  const column_def& def = row->columns[i];
  // A native row without shape columns can be read with no slots, because its values stay in the
  // block. Shapes and every XDR value need one.
  void* slot = row->slots ? row->slots[i] : nullptr;
  const bool xdr = is_xdr(b);
  if (def.column_type == SB_COLUMN_SHAPE) {
    if (slot == nullptr) return false;
    row->values[i] = slot;
    const int32_t flags = row->compress_flags ? row->compress_flags[i] : 0;
    return read_shape(r, static_cast<GmShape*>(slot), flags);
  }
  if (def.column_type == SB_COLUMN_STRING) {
    const char* native_text = nullptr;
    if (xdr && slot == nullptr) return false;
    // The capacity must match the slot that GVS_allocate_row_pointers made, which is why both add
    // one byte to the column size. Native strings do not use it.
    if (!r.string(&native_text, static_cast<char*>(slot), SB_string_capacity(&def))) return false;
    row->values[i] = xdr ? slot : const_cast<char*>(native_text);
    return true;
  }
  if (!xdr) {
    int32_t width = 0;
    switch (def.column_type) {
      case SB_COLUMN_SMALLINT: width = 2; break;
      case SB_COLUMN_INTEGER: case SB_COLUMN_FLOAT: case SB_COLUMN_RASTER: width = 4; break;
      case SB_COLUMN_DOUBLE: width = 8; break;
      case SB_COLUMN_DATE: width = SB_DATE_SIZE; break;
      default: return false;
    }
    // The resulting pointer may be unaligned and lasts only as long as the block's contents; take
    // the value out with load_unaligned, as write_value does.
    const unsigned char* at = r.skip(width);
    row->values[i] = const_cast<unsigned char*>(at);
    return at != nullptr;
  }
  if (slot == nullptr) return false;
  row->values[i] = slot;
  switch (def.column_type) {
    case SB_COLUMN_SMALLINT: return r.i16(static_cast<int16_t*>(slot));
    case SB_COLUMN_INTEGER: case SB_COLUMN_RASTER: return r.i32(static_cast<int32_t*>(slot));
    case SB_COLUMN_FLOAT: return r.f32(static_cast<float*>(slot));
    case SB_COLUMN_DOUBLE: return r.f64(static_cast<double*>(slot));
    case SB_COLUMN_DATE: {
      auto* fields = static_cast<int32_t*>(slot);
      for (int k = 0; k < SB_DATE_SIZE / 4; ++k)
        if (!r.i32(&fields[k])) return false;
      return true;
    }
  }
  return false;
}

// Room and limit rules shared by rows and coordinate-reference blocks.
int check_room(strm_buf* b, int needed, int check_limits) {
  // The answer depends on whether anything is in the buffer. With 900 of 1000 bytes used, a need
  // of 120 gives SB_BUFFER_FULL: send this buffer and try again. A need of 1200 in an empty buffer
  // can never fit, so it is marked out of band.
  if (b->block_size - b->bytes_used < needed) {
    if (b->bytes_used == 0) {
      b->out_of_band = 1;
      return SB_OUT_OF_BAND;
    }
    return SB_BUFFER_FULL;
  }
  // The threshold is soft: with fill_threshold = 800 an item is still accepted at 800 bytes used,
  // even if it ends well beyond, and refused at 801. Callers that pass 0 for check_limits are
  // bound by the block size alone.
  if (check_limits && (b->bytes_used > b->fill_threshold || b->row_count >= b->row_limit))
    return SB_BUFFER_FULL;
  return 0;
}

int check_reading(strm_buf* b) {
  if (b->side != SB_READING) return SB_WRONG_SIDE;
  if (b->out_of_band) return SB_OUT_OF_BAND;
  // With no rows left, the last flag tells the end of the stream from a buffer that merely needs
  // refilling.
  if (b->row_count <= 0) return b->last ? SB_NO_MORE_ROWS : SB_BUFFER_EMPTY;
  return 0;
}

// Closes the open blob: XDR padding, then its length into the reserved slot.
int close_blob(strm_buf* b) {
  if (b->open_blob_slot < 0) return -1;
  // The length leaves out the 4-byte slot and the padding. With the slot at 100 and the cursor at
  // 110 it is 6; XDR then adds 2 zero bytes, so the cursor ends at 112 while the slot says 6.
  const int32_t length = b->cursor - b->open_blob_slot - 4;
  BlockWriter w(b);
  if (is_xdr(b) && !w.zeros(xdr_pad(length))) return GVB_NET_FAILURE;
  const int32_t end = b->cursor;
  // Steps back to fill the slot that SB_put_blob wrote as 0, then returns to the end so that later
  // items follow the padding.
  b->cursor = b->open_blob_slot;
  const bool ok = w.i32(length);
  b->cursor = end;
  b->open_blob_slot = kNoBlob;
  return ok ? 0 : GVB_NET_FAILURE;
}

// The geometry library's coordinate reference as its 128-byte native image: the first word
// (the reader's own), the id, the thirteen doubles, a word the reader keeps, the description
// pointer slot (the text follows separately), the spatial reference id and padding.
void coordref_doubles(const GmCoordRef* c, double out[13]) {
  const double values[13] = {c->falsex,  c->falsey, c->xyunits, c->xyhalfsu, c->xyround,
                             c->zoffset, c->zunits, c->zhalfsu, c->zround,   c->moffset,
                             c->munits,  c->mhalfsu, c->mround};
  std::memcpy(out, values, sizeof values);
}
void set_coordref_doubles(GmCoordRef* c, const double in[13]) {
  double* fields[13] = {&c->falsex,  &c->falsey, &c->xyunits, &c->xyhalfsu, &c->xyround,
                        &c->zoffset, &c->zunits, &c->zhalfsu, &c->zround,   &c->moffset,
                        &c->munits,  &c->mhalfsu, &c->mround};
  for (int i = 0; i < 13; ++i) *fields[i] = in[i];
}
// XDR COORDREF keeps another order: origin x, y, the three offsets and units, then the half
// units and the rounding values.
constexpr int kXdrCoordrefOrder[13] = {0, 1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12};

// Native writes 4 + 4 + 13 * 8 + 4 * 4 = 128 bytes, then the description. XDR writes the doubles,
// the description, the spatial reference id and the description once more as a string value.
// read_coordref mirrors this step by step, so the two change together.
bool write_coordref(BlockWriter& w, const GmCoordRef* c, bool xdr) {
  double d[13];
  coordref_doubles(c, d);
  const char* text = c->srtext ? c->srtext : "";
  const auto len = static_cast<int32_t>(std::strlen(text));
  if (!xdr) {
    if (!w.i32(0) || !w.i32(c->id)) return false;
    for (double v : d)
      if (!w.f64(v)) return false;
    if (!w.i32(0) || !w.i32(0) || !w.i32(c->srid) || !w.i32(0)) return false;
    // An empty description is just L = 0 with no bytes after it; "abc" is L = 4 followed by four
    // bytes.
    return w.i32(len ? len + 1 : 0) && w.bytes(text, len ? len + 1 : 0);
  }
  for (int k : kXdrCoordrefOrder)
    if (!w.f64(d[k])) return false;
  if (!w.i32(len) || (len > 0 && (!w.i32(len) || !w.bytes(text, len))) || !w.i32(c->srid))
    return false;
  return w.string(text);
}

// Gives the reference a description buffer that holds needed bytes.
int description_buffer(GmCoordRef* c, int32_t needed) {
  if (c->srtext != nullptr && c->srtext_size >= needed) return 0;
  auto* text = static_cast<char*>(std::calloc(1, SB_COORDREF_DESCRIPTION_SIZE));
  if (text == nullptr) return GVB_CLIENT_NO_MEMORY;
  // The old text is released only once the new buffer exists, so after a failed allocation the
  // reference still owns a valid one. Its contents are not carried over; the caller overwrites
  // them.
  std::free(c->srtext);
  c->srtext = text;
  c->srtext_size = SB_COORDREF_DESCRIPTION_SIZE;
  return 0;
}

// Reads a description of len characters (XDR string item or native bytes) into the reference.
int read_description(BlockReader& r, GmCoordRef* c, int32_t len, bool xdr_item) {
  // The bound comes before any allocation: len + 1 is then at most SB_COORDREF_DESCRIPTION_SIZE,
  // the one size description_buffer allocates.
  if (len < 0 || len >= SB_COORDREF_DESCRIPTION_SIZE) return GVB_NET_FAILURE;
  // An XDR string item repeats its length, but write_coordref leaves the whole item out when the
  // description is empty, so nothing may be read for len = 0.
  if (xdr_item && len > 0) {
    int32_t item = 0;
    if (!r.i32(&item) || item != len) return GVB_NET_FAILURE;
  }
  const unsigned char* at = r.skip(len);
  if (at == nullptr) return GVB_NET_FAILURE;
  const int rc = description_buffer(c, len + 1);
  if (rc != 0) return rc;
  std::memcpy(c->srtext, at, len);
  c->srtext[len] = '\0';
  return 0;
}

// A failure part-way can leave c with some fields or the text already replaced, so its contents
// count only when the result is 0.
int read_coordref(BlockReader& r, GmCoordRef* c, bool xdr) {
  double d[13];
  int32_t id = c->id, srid = 0, len = 0;
  if (!xdr) {
    int32_t ignored = 0;
    if (!r.i32(&ignored) || !r.i32(&id)) return GVB_NET_FAILURE;
    for (double& v : d)
      if (!r.f64(&v)) return GVB_NET_FAILURE;
    if (!r.i32(&ignored) || !r.i32(&ignored) || !r.i32(&srid) || !r.i32(&ignored))
      return GVB_NET_FAILURE;
  } else {
    // Undoes the XDR order: the third double on the wire lands in d[5], the z offset, so d is back
    // in native order for set_coordref_doubles.
    for (int k : kXdrCoordrefOrder)
      if (!r.f64(&d[k])) return GVB_NET_FAILURE;
    if (!r.i32(&len)) return GVB_NET_FAILURE;
    const int rc = read_description(r, c, len, true);
    if (rc != 0) return rc;
    if (!r.i32(&srid)) return GVB_NET_FAILURE;
  }
  set_coordref_doubles(c, d);
  c->id = id;
  c->srid = srid;
  // The description that follows: native L bytes with terminator (L = 0 without one); XDR the
  // length and the string item. L is checked before anything is computed from it.
  if (!r.i32(&len) || len < (xdr ? 1 : 0) || len > SB_COORDREF_DESCRIPTION_SIZE) return GVB_NET_FAILURE;
  if (!xdr) {
    if (len == 0) {
      const int rc = description_buffer(c, 1);
      if (rc == 0) c->srtext[0] = '\0';
      return rc;
    }
    // L counts the terminator, read_description does not: L = 4 reads three characters, and the
    // fourth byte is then checked to be zero.
    const int rc = read_description(r, c, len - 1, false);
    if (rc != 0) return rc;
    const unsigned char* terminator = r.skip(1);
    return terminator != nullptr && *terminator == '\0' ? 0 : GVB_NET_FAILURE;
  }
  int32_t item = 0;
  if (!r.i32(&item) || item != len - 1) return GVB_NET_FAILURE;
  // The item's length has just been read, hence false. The reader itself still skips the XDR
  // padding after the characters.
  return read_description(r, c, item, false);
}

}  // namespace

extern "C" {

// Creates an empty buffer without its block. The threshold may not exceed the size, and the caller
// releases the result with SB_free.
int SB_init(int side, int fill_threshold, int size, int row_limit, int encoding, strm_buf** out) {
  if (out == nullptr || (side != SB_READING && side != SB_WRITING) || fill_threshold < 0 ||
      size < 0 || row_limit < 0 || fill_threshold > size)
    return GVB_INVALID_PARAM_VALUE;
  auto* b = static_cast<strm_buf*>(std::calloc(1, sizeof(strm_buf)));
  if (b == nullptr) return GVB_READ_NO_MEMORY;
  b->partial_blob_column = -1;
  b->block_size = size;
  b->second_size = size;
  b->fill_threshold = fill_threshold;
  b->row_limit = row_limit;
  b->side = static_cast<int16_t>(side);
  b->open_blob_slot = kNoBlob;
  // Any encoding other than SB_XDR becomes native, so is_xdr is the only test needed elsewhere.
  b->encoding = encoding == SB_XDR ? SB_XDR : SB_NATIVE;
  *out = b;
  return 0;
}

void SB_free(strm_buf* buffer) {
  if (buffer == nullptr) return;
  if (buffer->block != nullptr) GVS_buffer_free(buffer->block, buffer->block_size);
  std::free(buffer->blob_positions);
  std::free(buffer);
}

// Empties the buffer for another round but keeps the block, side, encoding, threshold and row
// limit. The position table stays allocated with its entries cleared.
void SB_reset(strm_buf* buffer) {
  if (buffer == nullptr) return;
  buffer->status = 0;
  buffer->bytes_used = 0;
  buffer->row_count = 0;
  buffer->partial_blob_column = -1;
  buffer->last = 0;
  buffer->out_of_band = 0;
  buffer->cursor = 0;
  buffer->row_start = 0;
  buffer->end_of_data = 0;
  buffer->open_blob_slot = kNoBlob;
  if (buffer->blob_positions != nullptr)
    for (int i = 0; i < SB_MAX_COLUMNS; ++i) buffer->blob_positions[i] = kNoBlob;
}

int SB_set_type(strm_buf* buffer, int side) {
  if (buffer == nullptr || (side != SB_READING && side != SB_WRITING))
    return GVB_INVALID_PARAM_VALUE;
  // A buffer that still holds bytes cannot change sides and has to go through SB_reset first. This
  // test precedes the next one, so asking for the current side also gives -1 then.
  if (buffer->bytes_used != 0) return -1;
  if (buffer->side == side) return 0;
  SB_reset(buffer);
  buffer->side = static_cast<int16_t>(side);
  // Only a reading buffer uses the position table; ensure_positions allocates it again when
  // needed.
  if (side == SB_WRITING) {
    std::free(buffer->blob_positions);
    buffer->blob_positions = nullptr;
  }
  return 0;
}

int SB_set_last_buffer(strm_buf* buffer) {
  if (buffer == nullptr) return GVB_INVALID_PARAM_VALUE;
  if (buffer->side != SB_WRITING) return SB_WRONG_SIDE;
  buffer->last = 1;
  return 0;
}

int SB_set_error(strm_buf* buffer, int code) {
  if (buffer == nullptr) return GVB_INVALID_PARAM_VALUE;
  if (buffer->side != SB_WRITING) return SB_WRONG_SIDE;
  buffer->status = code;
  return 0;
}

// These queries accept a null buffer. The flags and counts answer 0, so a null buffer is not
// reported as empty, and the partial blob column answers -1.
int SB_is_out_of_band(const strm_buf* buffer) { return buffer && buffer->out_of_band ? 1 : 0; }
int SB_is_empty(const strm_buf* buffer) { return buffer && buffer->row_count == 0 ? 1 : 0; }
int SB_is_last(const strm_buf* buffer) { return buffer && buffer->last ? 1 : 0; }
int SB_get_partial_blob_column_id(const strm_buf* buffer) {
  return buffer ? buffer->partial_blob_column : -1;
}
int SB_get_object_count(const strm_buf* buffer) { return buffer ? buffer->row_count : 0; }
int SB_get_bytes_used(const strm_buf* buffer) { return buffer ? buffer->bytes_used : 0; }

// Adds a whole row or nothing. Blob columns contribute only their indicator; when SB_ROW_HAS_BLOBS
// comes back, the caller puts each non-null blob with SB_put_blob in ascending column order,
// because the block carries no column numbers. No blob may be open when the next row is put.
int SB_put_row(const stream_row* row, int check_limits, strm_buf* buffer) {
  if (row == nullptr || buffer == nullptr || !row_is_usable(row)) return GVB_INVALID_PARAM_VALUE;
  if (buffer->side != SB_WRITING) return SB_WRONG_SIDE;
  if (const int rc = ensure_block(buffer); rc != 0) return rc;
  for (int i = 0; i < row->column_count; ++i) {
    const int32_t type = row->columns[i].column_type;
    if (row->indicators[i] == SB_VALUE_PRESENT && type != SB_COLUMN_BLOB &&
        row->values[i] == nullptr)
      return GVB_INVALID_PARAM_VALUE;
  }
  // Checked before anything is written, so an overlong string gives its own code and not the
  // general failure BlockWriter would cause in mid-row.
  if (is_xdr(buffer))
    if (const int rc = SB_xdr_strings_fit(row); rc != 0) return rc;
  const int size = row_size(row, is_xdr(buffer), "SB_put_row()");
  if (size < 0) return -1;
  if (const int rc = check_room(buffer, size, check_limits); rc != 0) return rc;

  // Nothing counts as part of the buffer until bytes_used moves up below, so row_start is where a
  // failed row is cut off.
  buffer->row_start = buffer->cursor = buffer->bytes_used;
  BlockWriter w(buffer);
  bool ok = true;
  for (int i = 0; ok && i < row->column_count; ++i) ok = w.i16(row->indicators[i]);
  for (int i = 0; ok && i < row->extra_count; ++i) ok = w.i32(row->extra_values[i]);
  for (int i = 0; ok && i < row->column_count; ++i) {
    const int32_t type = row->columns[i].column_type;
    if (row->indicators[i] != SB_VALUE_PRESENT || type == SB_COLUMN_BLOB) continue;
    ok = write_value(w, type, row->values[i]);
  }
  if (!ok) {  // the row is dropped again; the buffer keeps the rows before it
    buffer->cursor = buffer->row_start;
    return GVB_NET_FAILURE;
  }
  buffer->bytes_used = buffer->cursor;
  buffer->row_count += 1;
  return row_has_blob_column(row) ? SB_ROW_HAS_BLOBS : 0;
}

// Writes a blob in one or more pieces behind a length slot that stays 0 until close_blob fills it.
// The first piece opens the blob, further pieces for the same column extend it, and
// SB_BLOB_LAST_PIECE closes it, with or without bytes.
int SB_put_blob(int length, const void* bytes, int column, int piece_kind, strm_buf* buffer) {
  const bool last_piece = piece_kind == SB_BLOB_LAST_PIECE;
  if (buffer == nullptr || length < 0 || (bytes == nullptr && length > 0 && !last_piece))
    return GVB_INVALID_PARAM_VALUE;
  if (buffer->side != SB_WRITING) return SB_WRONG_SIDE;
  if (const int rc = ensure_block(buffer); rc != 0) return rc;
  if (bytes == nullptr) length = 0;  // a last piece without bytes only closes the blob

  const bool continues = column == buffer->partial_blob_column;
  // A blob that was cut by a full buffer takes no more pieces here: the buffer must go out.
  if (continues && buffer->open_blob_slot < 0) return SB_BUFFER_FULL;
  // There is a single length slot, so a blob must be closed before another column's blob begins.
  if (!continues && buffer->open_blob_slot >= 0) return GVB_INVALID_PARAM_VALUE;
  const int64_t blob_so_far = continues ? buffer->bytes_used - buffer->open_blob_slot - 4 : 0;
  int64_t needed = static_cast<int64_t>(length) + (continues ? 0 : 4);
  // Example: slot at 40 and 50 bytes used means 6 bytes so far. Five more make 11, which needs 1
  // padding byte, so 6 bytes must be free. With that always reserved, close_blob finds room for
  // its padding even if no further piece fits.
  if (is_xdr(buffer)) needed += xdr_pad(blob_so_far + length);  // room for closing later
  if (buffer->block_size - buffer->bytes_used < needed) {
    // None of the refused piece is written. A continued blob is closed with the bytes it has, and
    // the caller offers the piece again in the next buffer, after a reset, where it starts with a
    // new length slot. A blob not yet begun leaves the buffer as it was.
    if (continues) {
      buffer->cursor = buffer->bytes_used;
      const int rc = close_blob(buffer);  // the partial-blob column stays set for the reader
      buffer->bytes_used = buffer->cursor;
      if (rc != 0) return rc;
    }
    return SB_BUFFER_FULL;
  }
  buffer->cursor = buffer->bytes_used;
  BlockWriter w(buffer);
  if (!continues) {
    buffer->partial_blob_column = static_cast<int16_t>(column);
    buffer->open_blob_slot = buffer->cursor;
    if (!w.i32(0)) return GVB_NET_FAILURE;
  }
  if (length > 0) {
    if (buffer->cursor + static_cast<int64_t>(length) > buffer->block_size) return GVB_NET_FAILURE;
    std::memcpy(buffer->block + buffer->cursor, bytes, length);
    buffer->cursor += length;
  }
  if (last_piece) {
    const int rc = close_blob(buffer);
    if (rc != 0) return rc;
    // Cleared only after a proper end; a value other than -1 tells the reader that the blob is
    // incomplete in this buffer.
    buffer->partial_blob_column = -1;
  }
  buffer->bytes_used = buffer->cursor;
  return 0;
}

// Writes a flags word and, if SB_CR_FOLLOWS is set, the reference. The row itself is not written
// and row_count stays as it is; the row serves only to work out the room needed.
int SB_put_coordref(const stream_row* row, int flags, const GmCoordRef* coordref, int check_limits,
                    strm_buf* buffer) {
  if (row == nullptr || buffer == nullptr || !row_is_usable(row)) return GVB_INVALID_PARAM_VALUE;
  const bool follows = (flags & SB_CR_FOLLOWS) != 0;
  if (follows && coordref == nullptr) return GVB_INVALID_PARAM_VALUE;
  if (buffer->side != SB_WRITING) return SB_WRONG_SIDE;
  if (const int rc = ensure_block(buffer); rc != 0) return rc;
  const int size = row_size(row, is_xdr(buffer), "S_stream_row_calc_size()");
  if (size < 0) return -1;
  // Counts the row as well, so that the block still has space for it after the reference. The 4
  // bytes are the flags word.
  int64_t needed = static_cast<int64_t>(size) + 4;
  if (follows) {
    const size_t len = coordref->srtext ? std::strlen(coordref->srtext) : 0;
    if (len >= SB_COORDREF_DESCRIPTION_SIZE) return GVB_INVALID_PARAM_VALUE;
    // The image and its description; XDR carries the description twice, with lengths and pads.
    needed += static_cast<int64_t>(len) + 1 + 132 + (is_xdr(buffer) ? len + 20 : 0);
  }
  if (needed > INT32_MAX) needed = INT32_MAX;
  if (const int rc = check_room(buffer, static_cast<int>(needed), check_limits); rc != 0) return rc;

  buffer->cursor = buffer->bytes_used;
  BlockWriter w(buffer);
  if (!w.i32(flags) || (follows && !write_coordref(w, coordref, is_xdr(buffer)))) {
    buffer->cursor = buffer->bytes_used;
    return GVB_NET_FAILURE;
  }
  buffer->bytes_used = buffer->cursor;
  return 0;
}

// Reads in exactly the order SB_put_row wrote, so columns and extra_count must match the writer's.
// In a native buffer the values then point into the block and hold only until its contents change.
int SB_get_row(strm_buf* buffer, stream_row* row) {
  if (buffer == nullptr || row == nullptr || !row_is_usable(row)) return GVB_INVALID_PARAM_VALUE;
  if (const int rc = check_reading(buffer); rc != 0) return rc;
  BlockReader r(buffer);
  for (int i = 0; i < row->column_count; ++i)
    if (!r.i16(&row->indicators[i])) return GVB_NET_FAILURE;
  for (int i = 0; i < row->extra_count; ++i)
    if (!r.i32(&row->extra_values[i])) return GVB_NET_FAILURE;
  bool has_blobs = false;
  for (int i = 0; i < row->column_count; ++i) {
    const int32_t type = row->columns[i].column_type;
    if (type == SB_COLUMN_BLOB) {
      has_blobs = true;
      continue;
    }
    if (type < SB_COLUMN_SMALLINT || type > SB_COLUMN_RASTER) {
      std::fprintf(stderr, "SB_get_row()::Invalid data column type (%ld)\n", static_cast<long>(type));
      return -1;
    }
    if (row->indicators[i] == SB_VALUE_NULL) {
      row->values[i] = nullptr;
      continue;
    }
    if (row->indicators[i] != SB_VALUE_PRESENT) continue;  // a shape that was not sent
    if (!read_value(r, buffer, row, i)) return GVB_NET_FAILURE;
  }
  // Blobs stand after all the plain values, hence a second pass. It notes where each one starts
  // and steps over it, which leaves the cursor at the next row; SB_get_blob fetches the bytes
  // later.
  if (has_blobs) {
    if (const int rc = ensure_positions(buffer); rc != 0) return rc;
    for (int i = 0; i < row->column_count; ++i) {
      if (row->columns[i].column_type != SB_COLUMN_BLOB) continue;
      if (row->indicators[i] == SB_VALUE_NULL) {
        row->values[i] = nullptr;
        continue;
      }
      // The data ended before this blob, so its position stays kNoBlob and SB_get_blob reports it
      // as not in the buffer.
      if (buffer->cursor >= buffer->end_of_data) {
        if (!is_xdr(buffer)) row->values[i] = nullptr;
        continue;
      }
      const int32_t start = buffer->cursor;
      int32_t length = 0;
      if (!r.i32(&length) || r.skip(length) == nullptr) return GVB_NET_FAILURE;
      buffer->blob_positions[i] = start;
      // Points at the 4-byte length, with the blob's bytes right after it.
      if (!is_xdr(buffer)) row->values[i] = buffer->block + start;
    }
  }
  // Counted only after a complete read. At 0 the row just read was the buffer's last, which
  // SB_get_blob relies on.
  buffer->row_count -= 1;
  return 0;
}

// Call it before SB_get_row for the row the reference precedes. It needs a row left in the buffer
// but does not count one off.
int SB_get_coordref(int* flags, GmCoordRef* coordref, strm_buf* buffer) {
  if (flags == nullptr || coordref == nullptr || buffer == nullptr) return GVB_INVALID_PARAM_VALUE;
  if (const int rc = check_reading(buffer); rc != 0) return rc;
  BlockReader r(buffer);
  int32_t word = 0;
  if (!r.i32(&word)) return GVB_NET_FAILURE;
  *flags = word;
  if ((word & SB_CR_FOLLOWS) == 0) return 0;
  return read_coordref(r, coordref, is_xdr(buffer));
}

// Copies a blob of the row last read by SB_get_row, whose position table it uses. It may be called
// repeatedly and for columns in any order until the next row is read.
int SB_get_blob(strm_buf* buffer, const stream_row* row, int column, sb_blob* blob) {
  if (buffer == nullptr || row == nullptr || blob == nullptr || !row_is_usable(row) || column < 0 ||
      column >= row->column_count)
    return GVB_INVALID_PARAM_VALUE;
  if (buffer->side != SB_READING) return SB_WRONG_SIDE;
  if (row->indicators[column] == SB_VALUE_NULL) return SB_NULL_BLOB;
  if (row->columns[column].column_type != SB_COLUMN_BLOB) return SB_NOT_A_BLOB_COLUMN;
  const int32_t start = buffer->blob_positions ? buffer->blob_positions[column] : kNoBlob;
  if (buffer->out_of_band || start < 0) {
    blob->length = 0;
    return SB_BLOB_NOT_IN_BUFFER;
  }
  // The jump to the blob borrows the shared cursor; it is put back before any return, or the next
  // SB_get_row would start inside this blob.
  const int32_t resume = buffer->cursor;
  buffer->cursor = start;
  BlockReader r(buffer);
  int32_t length = 0;
  const unsigned char* bytes = r.i32(&length) ? r.skip(length) : nullptr;
  buffer->cursor = resume;
  if (bytes == nullptr) return GVB_NET_FAILURE;
  if (blob->data != nullptr && blob->capacity < length) return GVB_INVALID_PARAM_VALUE;
  // With no buffer given, one is allocated that the blob then owns. Asking for at least 1 byte
  // makes a null result mean failure even for an empty blob.
  if (blob->data == nullptr) {
    blob->data = static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
    if (blob->data == nullptr) return GVB_READ_NO_MEMORY;
    blob->capacity = length;
  }
  if (length > 0) std::memcpy(blob->data, bytes, length);
  blob->length = length;
  // Only the last row of a buffer can have a cut blob. The same code then means "more to come":
  // blob->length holds the size of the piece copied, whereas a blob wholly absent has length 0.
  const bool partial = buffer->row_count == 0 && column == buffer->partial_blob_column;
  return partial ? SB_BLOB_NOT_IN_BUFFER : 0;
}

// Gives the row its indicators, values and one slot per column. The three pointers must be null or
// come from an earlier call, and column_count and columns must still describe that earlier
// allocation, since it is freed by them.
int GVS_allocate_row_pointers(stream_row* row, int blob_size) {
  if (row == nullptr || row->column_count < 0 || row->column_count > SB_MAX_COLUMNS ||
      (row->column_count > 0 && row->columns == nullptr))
    return GVB_INVALID_PARAM_VALUE;
  // A string slot holds its column's size: a size no string column has is refused first.
  for (int i = 0; i < row->column_count; ++i)
    if (row->columns[i].column_type == SB_COLUMN_STRING && row->columns[i].size > SB_STRING_COLUMN_MAX)
      return GVB_INVALID_PARAM_VALUE;
  GVS_free_row_pointers(row);
  const int n = row->column_count;
  row->indicators = static_cast<int16_t*>(std::calloc(n ? n : 1, sizeof(int16_t)));
  row->values = static_cast<void**>(std::calloc(n ? n : 1, sizeof(void*)));
  // Slots are kept apart from values because reading redirects values into the block or to null;
  // the slots remain the record of what to free. Zeroed entries let the cleanup run after a
  // failure half-way.
  row->slots = static_cast<void**>(std::calloc(n ? n : 1, sizeof(void*)));
  if (!row->indicators || !row->values || !row->slots) {
    GVS_free_row_pointers(row);
    return GVB_READ_NO_MEMORY;
  }
  for (int i = 0; i < n; ++i) {
    size_t size = 0;
    switch (row->columns[i].column_type) {
      case SB_COLUMN_SMALLINT: size = 2; break;
      case SB_COLUMN_INTEGER: case SB_COLUMN_FLOAT: size = 4; break;
      case SB_COLUMN_DOUBLE: size = 8; break;
      case SB_COLUMN_BLOB: size = sizeof(sb_blob); break;
      case SB_COLUMN_STRING:
        size = static_cast<size_t>(row->columns[i].size > 0 ? row->columns[i].size : 0) + 1;
        break;
      case SB_COLUMN_DATE: size = SB_DATE_SIZE; break;
      case SB_COLUMN_SHAPE: size = sizeof(GmShape); break;
      case SB_COLUMN_RASTER: size = SB_RASTER_SLOT_SIZE; break;
      default:
        GVS_free_row_pointers(row);
        return SB_INVALID_OOB_COLUMN_TYPE;
    }
    row->slots[i] = std::calloc(1, size);
    if (row->slots[i] == nullptr) {
      GVS_free_row_pointers(row);
      return GVB_READ_NO_MEMORY;
    }
    // Without a blob size, data stays null and SB_get_blob allocates to fit on first use.
    if (row->columns[i].column_type == SB_COLUMN_BLOB && blob_size >= 1) {
      auto* blob = static_cast<sb_blob*>(row->slots[i]);
      blob->data = static_cast<unsigned char*>(std::calloc(1, blob_size));
      if (blob->data == nullptr) {
        GVS_free_row_pointers(row);
        return GVB_READ_NO_MEMORY;
      }
      blob->length = blob_size;
      blob->capacity = blob_size;
    }
    row->values[i] = row->slots[i];
  }
  return 0;
}

// Frees through slots and never through values, which may point into a buffer's block. The
// pointers end up null, so a second call does nothing.
void GVS_free_row_pointers(stream_row* row) {
  if (row == nullptr) return;
  if (row->slots != nullptr) {
    for (int i = 0; i < row->column_count; ++i) {
      void* slot = row->slots[i];
      if (slot == nullptr || row->columns == nullptr) {
        std::free(slot);
        continue;
      }
      // Shapes and blobs own further memory, which has to go before the slot that holds the
      // pointers to it.
      if (row->columns[i].column_type == SB_COLUMN_SHAPE) {
        auto* shape = static_cast<GmShape*>(slot);
        GVS_comp_feature_free(shape);
        if (shape->coordref != nullptr) GmCoordRefFree(shape->coordref);
      } else if (row->columns[i].column_type == SB_COLUMN_BLOB) {
        std::free(static_cast<sb_blob*>(slot)->data);
      }
      std::free(slot);
    }
  }
  std::free(row->indicators);
  std::free(row->values);
  std::free(row->slots);
  row->indicators = nullptr;
  row->values = nullptr;
  row->slots = nullptr;
}

// Applies the same inclusive bound as BlockWriter::string, so a string of exactly SB_STRING_BOUND
// characters passes.
int SB_xdr_strings_fit(const stream_row* row) {
  for (int i = 0; i < row->column_count; ++i)
    if (row->indicators[i] == SB_VALUE_PRESENT && row->columns[i].column_type == SB_COLUMN_STRING &&
        row->values[i] != nullptr && std::strlen(static_cast<const char*>(row->values[i])) > SB_STRING_BOUND)
      return GVB_INVALID_COLUMN_VALUE;
  return 0;
}

// Bytes in a string slot, terminator included: size 20 gives 21, a negative size gives 1. Limiting
// the size first keeps the added 1 from overflowing.
int32_t SB_string_capacity(const column_def* column) {
  const int32_t size = column->size;
  return (size < 0 ? 0 : size > SB_STRING_COLUMN_MAX ? SB_STRING_COLUMN_MAX : size) + 1;
}

// Does not return. All open output streams are flushed first because abort() need not do so, and
// buffered output could be lost.
void _GV_Assert(const char* expression, unsigned line) {
  std::fflush(nullptr);
  std::fprintf(stderr, "\n\nAssertion failed: %s line: %u\n\n", expression, line);
  std::fflush(stderr);
  std::abort();
}

}  // extern "C"
