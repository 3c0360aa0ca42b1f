/*
 * Packs bits in two separate forms: a resizable set of numbered bits held in 32-bit words, lowest
 * bit first, and a width by height raster grid held in bytes, highest bit first. Both are heap
 * records that a create function hands to the caller and a destroy function releases. Grid cells
 * are numbered row after row without padding between rows, so a row may start in the middle of a
 * byte, and the range and copy functions go cell by cell until they reach a byte boundary. Grid
 * bits may live in the record's own memory or in a caller's buffer. Serializing puts a
 * little-endian header before the bytes, and deserializing checks it before building a new grid.
 */
#include "system/gvs_bitmap.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/gvb_status.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

uint32_t word_fill(int value) { return value ? kAllOnes : 0u; }
unsigned char byte_fill(int value) { return value ? 0xFF : 0x00; }
// Rounds up, so 33 bits need 2 words. The sum is done in 64 bits because adding 31 to a count near
// INT_MAX would overflow an int.
int words_for(int nbits) { return static_cast<int>((static_cast<int64_t>(nbits) + 31) / 32); }

// Cell count of a raster grid, or -1 when it does not fit a 32-bit count.
int64_t cell_count(int width, int height) {
  if (width < 0 || height < 0) return -1;
  const int64_t cells = static_cast<int64_t>(width) * height;
  return cells > INT32_MAX ? -1 : cells;
}

// Cell 0 is the top bit of its byte: index 9 falls in byte 1 with mask 0x40. The bit set above the
// raster functions counts from the low end instead, so the two layouts are not interchangeable.
unsigned char cell_mask(int64_t index) { return static_cast<unsigned char>(0x80u >> (index % 8)); }

void put_bit(raster_bitmap* bitmap, int64_t index, int value) {
  if (value) bitmap->bits[index / 8] |= cell_mask(index);
  else bitmap->bits[index / 8] &= static_cast<unsigned char>(~cell_mask(index));
}

bool get_bit(const raster_bitmap* bitmap, int64_t index) {
  return (bitmap->bits[index / 8] & cell_mask(index)) != 0;
}

// Shifting an unsigned copy gives the same byte order on every host and keeps negative values well
// defined.
void put_le32(unsigned char* out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

int32_t get_le32(const unsigned char* in) {
  uint32_t v = 0;
  // Each byte is widened before the shift, since a promoted int shifted by 24 could run into the
  // sign bit.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

// True when every bit of the bitmap equals the value: whole bytes first, then the bits of the
// last byte up to the number of bits.
bool all_bits_are(const raster_bitmap* bitmap, int value) {
  // A missing or empty grid passes for either value, so it counts as both full and empty.
  if (bitmap == nullptr || bitmap->nbits <= 0) return true;
  const unsigned char whole = byte_fill(value);
  for (int i = 0; i + 1 < bitmap->length; ++i)
    if (bitmap->bits[i] != whole) return false;
  // Bits past nbits are ignored. With 10 bits in 2 bytes, byte 0 is compared whole and only cells
  // 8 and 9 of byte 1 are looked at.
  for (int64_t k = static_cast<int64_t>(bitmap->length - 1) * 8; k < bitmap->nbits; ++k)
    if (get_bit(bitmap, k) != (value != 0)) return false;
  return true;
}

}  // namespace

extern "C" {

/* ---- bit set ---- */

Bitmap* GVS_Bitmap_Create(int nbits, int value) {
  if (nbits <= 0) return nullptr;
  auto* set = static_cast<Bitmap*>(std::calloc(1, sizeof(Bitmap)));
  if (set == nullptr) return nullptr;
  set->nbits = nbits;
  set->nwords = words_for(nbits);
  set->words = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * set->nwords));
  if (set->words == nullptr) {
    std::free(set);
    return nullptr;
  }
  GVS_Bitmap_Clear(set, value);
  return set;
}

void GVS_Bitmap_Clear(Bitmap* set, int value) {
  if (set == nullptr) return;
  for (int i = 0; i < set->nwords; ++i) set->words[i] = word_fill(value);
}

// Answers the bit in place rather than 1: bit 5 gives 32 when set. Compare the result with zero,
// not with 1.
uint32_t GVS_Bitmap_Test(const Bitmap* set, int bit) {
  if (set == nullptr) return 0;
  if (bit < 0 || bit >= set->nbits) {
    std::fprintf(stderr, "Bitmap range exceeded: testing bit %d out of %d\n", bit, set->nbits);
    return 0;
  }
  return set->words[bit / 32] & (1u << (bit % 32));
}

int GVS_Bitmap_Set(Bitmap* set, int bit, int value) {
  if (set == nullptr || bit < 0 || bit >= set->nbits) return -1;
  const uint32_t mask = 1u << (bit % 32);
  if (value) set->words[bit / 32] |= mask;
  else set->words[bit / 32] &= ~mask;
  return 0;
}

int GVS_Bitmap_MaxBits(const Bitmap* set) { return set == nullptr ? 0 : set->nbits; }

// Finds the first bit at or after start that has the wanted value, or answers -1. Words holding
// only the other value are skipped whole.
int GVS_Bitmap_Scan(const Bitmap* set, int start, int value) {
  if (set == nullptr || start < 0 || start >= set->nbits) return -1;
  // A word holds a bit of the wanted value unless it is all of the other value.
  const uint32_t none_wanted = value ? 0u : kAllOnes;
  auto bit_of_value = [&](int word, int bit) {
    return ((set->words[word] >> bit) & 1u) == (value ? 1u : 0u);
  };
  const int first_word = start / 32;
  if (set->words[first_word] != none_wanted) {
    for (int bit = start % 32; bit < 32; ++bit)
      if (bit_of_value(first_word, bit)) {
        const int index = first_word * 32 + bit;
        // The spare bits of the last word can match too. Since the search runs upwards, a first
        // match past the end means that no valid bit matched.
        return index < set->nbits ? index : -1;
      }
  }
  for (int word = first_word + 1; word < set->nwords; ++word) {
    if (set->words[word] == none_wanted) continue;
    for (int bit = 0; bit < 32; ++bit)
      if (bit_of_value(word, bit)) {
        const int index = word * 32 + bit;
        return index < set->nbits ? index : -1;
      }
  }
  return -1;
}

// Growing gives the new bits the value; shrinking leaves the remaining bits alone. A size of 0
// destroys the set itself, so the caller's pointer must not be used after that.
int GVS_Bitmap_ReSize(Bitmap* set, int nbits, int value) {
  if (set == nullptr) return GVB_INVALID_POINTER;
  if (nbits == 0) {
    GVS_Bitmap_Destroy(set);
    return 0;
  }
  if (nbits < 0) return GVB_INVALID_PARAM_VALUE;
  const int old_bits = set->nbits;
  if (nbits == old_bits) return 0;
  const int old_words = set->nwords;
  const int new_words = words_for(nbits);
  if (new_words != old_words) {
    auto* words = static_cast<uint32_t*>(std::realloc(set->words, sizeof(uint32_t) * new_words));
    // The old block is still attached and no count has changed yet, so a failed resize leaves the
    // set as it was.
    if (words == nullptr) return GVB_CLIENT_NO_MEMORY;
    set->words = words;
    set->nwords = new_words;
  }
  set->nbits = nbits;
  if (nbits < old_bits) return 0;  // the bits past the end keep their values in the last word
  // The spare bits of the old last word may hold leftovers from an earlier fill or shrink, so they
  // are overwritten. Growing from 40 to 100 bits sets bits 8 to 31 of word 1 here, and the loop
  // below fills words 2 and 3.
  if (old_bits % 32 != 0) {
    const uint32_t spare = kAllOnes << (old_bits % 32);
    uint32_t& last = set->words[old_bits / 32];
    last = value ? (last | spare) : (last & ~spare);
  }
  for (int i = old_words; i < new_words; ++i) set->words[i] = word_fill(value);
  return 0;
}

void GVS_Bitmap_Destroy(Bitmap* set) {
  if (set == nullptr) return;
  std::free(set->words);
  std::free(set);
}

/* ---- raster bitmap ---- */

raster_bitmap* GVS_raster_bitmap_create(int width, int height, unsigned char* buffer, int initialise,
                                        int value) {
  const int64_t cells = cell_count(width, height);
  if (cells < 0) return nullptr;
  auto* bitmap = static_cast<raster_bitmap*>(std::calloc(1, sizeof(raster_bitmap)));
  if (bitmap == nullptr) return nullptr;
  bitmap->nbits = static_cast<int32_t>(cells);
  bitmap->length = static_cast<int32_t>((cells + 7) / 8);
  bitmap->width = width;
  bitmap->height = height;
  // A caller's buffer must hold at least length bytes and outlive its use here. It keeps its
  // contents unless initialise is set, and bits_owned stays 0 from calloc.
  if (buffer != nullptr) {
    bitmap->bits = buffer;
    if (initialise) std::memset(buffer, byte_fill(value), bitmap->length);
    return bitmap;
  }
  // A grid without cells still gets one byte, so that a null result can only mean a failed
  // allocation.
  bitmap->bits = static_cast<unsigned char*>(std::malloc(bitmap->length > 0 ? bitmap->length : 1));
  if (bitmap->bits == nullptr) {
    std::free(bitmap);
    return nullptr;
  }
  bitmap->bits_owned = 1;
  std::memset(bitmap->bits, byte_fill(value), bitmap->length);
  return bitmap;
}

// Only free_bits decides whether the bits are released; bits_owned is not consulted. Pass nonzero
// for bits the record allocated, and zero for a buffer that did not come from malloc or that the
// caller still needs.
void GVS_raster_bitmap_destroy(raster_bitmap* bitmap, int free_bits) {
  if (bitmap == nullptr) return;
  if (free_bits && bitmap->bits != nullptr) std::free(bitmap->bits);
  std::free(bitmap);
}

int GVS_raster_bitmap_reset(raster_bitmap* bitmap, int value) {
  if (bitmap == nullptr) return GVB_INVALID_POINTER;
  std::memset(bitmap->bits, byte_fill(value), bitmap->length);
  return 0;
}

int GVS_raster_bitmap_test(const raster_bitmap* bitmap, int column, int row) {
  if (bitmap == nullptr || column < 0 || row < 0 || column >= bitmap->width ||
      row >= bitmap->height)
    return 0;
  const int64_t index = column + static_cast<int64_t>(row) * bitmap->width;
  // As with the bit set, the answer is the mask of the cell (1 to 128) or 0, not a plain 1.
  return bitmap->bits[index / 8] & cell_mask(index);
}

int GVS_raster_bitmap_set(raster_bitmap* bitmap, int column, int row, int value) {
  if (bitmap == nullptr) return -1;
  const int64_t index = column + static_cast<int64_t>(row) * bitmap->width;
  if (index < 0 || index >= bitmap->nbits) return -1;
  put_bit(bitmap, index, value);
  return 0;
}

// Both corners are included, and a last row or column before the first one changes nothing.
int GVS_raster_bitmap_set_range(raster_bitmap* bitmap, int first_column, int first_row,
                                int last_column, int last_row, int value) {
  if (bitmap == nullptr) return GVB_INVALID_POINTER;
  for (int row = first_row; row <= last_row; ++row) {
    int column = first_column;
    while (column <= last_column) {
      const int64_t index = column + static_cast<int64_t>(row) * bitmap->width;
      const int left = last_column - column + 1;
      // Whole bytes are filled once the index reaches a byte boundary with 8 cells left. For row 1
      // of a grid 20 wide, cells 20 to 23 are set singly, then 2 bytes cover cells 24 to 39.
      if (index % 8 == 0 && left >= 8) {
        const int bytes = left / 8;
        std::memset(bitmap->bits + index / 8, byte_fill(value), bytes);
        column += bytes * 8;
      } else {
        put_bit(bitmap, index, value);
        ++column;
      }
    }
  }
  return 0;
}

// Places the source with its top left cell at the given offset, which may be negative; cells that
// fall outside the destination are dropped.
int GVS_raster_bitmap_copy(raster_bitmap* destination, const raster_bitmap* source,
                           int column_offset, int row_offset) {
  if (destination == nullptr || source == nullptr) return GVB_INVALID_POINTER;
  for (int i = 0; i < source->height; ++i) {
    const int dest_row = row_offset + i;
    if (dest_row >= destination->height) break;
    if (dest_row < 0) continue;
    int j = 0;
    while (j < source->width && column_offset + j < destination->width) {
      const int dest_column = column_offset + j;
      if (dest_column < 0) {
        ++j;
        continue;
      }
      const int64_t src_index = j + static_cast<int64_t>(i) * source->width;
      const int64_t dst_index = dest_column + static_cast<int64_t>(dest_row) * destination->width;
      // Bytes can be copied only when both positions start a byte; otherwise the bits would need
      // shifting, and the cell is moved alone. The smaller remaining width limits the run, so it
      // never spills into the next row.
      const int whole = src_index % 8 == 0 && dst_index % 8 == 0
                            ? std::min(destination->width - dest_column, source->width - j) / 8
                            : 0;
      if (whole >= 1) {
        std::memcpy(destination->bits + dst_index / 8, source->bits + src_index / 8, whole);
        j += whole * 8;
      } else {
        put_bit(destination, dst_index, get_bit(source, src_index));
        ++j;
      }
    }
  }
  return 0;
}

int GVS_raster_bitmap_is_full(const raster_bitmap* bitmap) { return all_bits_are(bitmap, 1) ? 1 : 0; }

int GVS_raster_bitmap_is_empty(const raster_bitmap* bitmap) {
  return all_bits_are(bitmap, 0) ? 1 : 0;
}

// Switches the grid to another buffer without copying the old bits across, so the cells take
// whatever the buffer holds.
int GVS_raster_bitmap_set_buffer(raster_bitmap* bitmap, unsigned char* buffer, int buffer_length) {
  if (bitmap == nullptr || buffer == nullptr || buffer_length < bitmap->length) {
    std::fprintf(stderr, "GVS_raster_bitmap_set_buffer() failed.\n");
    return -1;
  }
  // Bits the record allocated itself would be lost otherwise.
  if (bitmap->bits_owned && bitmap->bits != buffer) std::free(bitmap->bits);
  bitmap->bits = buffer;
  // From here on the buffer belongs to the caller, even when it is the very block the record had
  // allocated.
  bitmap->bits_owned = 0;
  return 0;
}

// On success the caller owns the block and releases it with free. Past the null check on the
// outputs, any failure leaves them null and 0.
int GVS_raster_bitmap_serialize(const raster_bitmap* bitmap, unsigned char** data, int* length) {
  if (data == nullptr || length == nullptr) return GVB_INVALID_POINTER;
  *data = nullptr;
  *length = 0;
  if (bitmap == nullptr) return GVB_INVALID_POINTER;
  const int total = bitmap->length + GVS_RASTER_BITMAP_HEADER_SIZE;
  auto* out = static_cast<unsigned char*>(std::malloc(total));
  if (out == nullptr) return GVB_READ_NO_MEMORY;
  put_le32(out, bitmap->nbits);
  put_le32(out + 4, bitmap->length);
  put_le32(out + 8, bitmap->width);
  put_le32(out + 12, bitmap->height);
  put_le32(out + 16, 0);  // reserved
  std::memcpy(out + GVS_RASTER_BITMAP_HEADER_SIZE, bitmap->bits, bitmap->length);
  *data = out;
  *length = total;
  return 0;
}

// Answers a new grid with its own copy of the bits, or null unless the size, the header and the
// expected width and height all agree. The reserved word is not checked.
raster_bitmap* GVS_raster_bitmap_deserialize(const unsigned char* data, int length, int width,
                                             int height) {
  if (data == nullptr || length < GVS_RASTER_BITMAP_HEADER_SIZE) return nullptr;
  const int32_t stored_bits = get_le32(data);
  const int32_t stored_length = get_le32(data + 4);
  if (get_le32(data + 8) != width || get_le32(data + 12) != height) return nullptr;
  if (stored_length < 0 || length - GVS_RASTER_BITMAP_HEADER_SIZE != stored_length) return nullptr;
  // The header must describe the grid it claims, or the copy below would not match the record.
  const int64_t cells = cell_count(width, height);
  // A 10 by 3 grid must state 30 bits and 4 bytes. This keeps the copy within the block that
  // create sizes from the same width and height.
  if (cells < 0 || stored_bits != cells || stored_length != (cells + 7) / 8) return nullptr;
  raster_bitmap* bitmap = GVS_raster_bitmap_create(width, height, nullptr, 0, 0);
  if (bitmap == nullptr) return nullptr;
  std::memcpy(bitmap->bits, data + GVS_RASTER_BITMAP_HEADER_SIZE, stored_length);
  return bitmap;
}

// Gives the size that serialize produces for a grid with cells, such as 4 bytes plus the header
// for 10 by 3. A grid without cells, or one too large to count, answers 0.
int GVS_raster_bitmap_get_serialized_length(int width, int height) {
  const int64_t cells = cell_count(width, height);
  if (width <= 0 || height <= 0 || cells < 0) return 0;
  return static_cast<int>((cells + 7) / 8 + GVS_RASTER_BITMAP_HEADER_SIZE);
}

}  // extern "C"
