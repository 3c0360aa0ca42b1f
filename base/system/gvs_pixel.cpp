// Pixel access and the serialised colour-map and statistics blocks. The blocks are
// big-endian whatever the host: every integer and double is written byte by byte.
#include "system/gvs_pixel.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bit>
#include <limits>
#include <type_traits>

#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

// ---- pixels ----

template <typename T>
T load(const void* block, int32_t k) {
  // Copying through memcpy lets the block have any alignment. The index is widened to size_t
  // before the multiplication, so a large k does not overflow 32 bits. Pixels stay in the host's
  // byte order, unlike the serialised blocks.
  T v;
  memcpy(&v, static_cast<const unsigned char*>(block) + static_cast<size_t>(k) * sizeof(T),
         sizeof v);
  return v;
}

template <typename T>
void store(void* block, int32_t k, T v) {
  memcpy(static_cast<unsigned char*>(block) + static_cast<size_t>(k) * sizeof(T), &v, sizeof v);
}

// The whole part of v + 0.5, at most hi; negative values give 0.
double round_unsigned(double v, double hi) {
  // NaN has to be caught here, because it fails every comparison below and would reach the integer
  // cast, where the result is undefined.
  if (isnan(v) || v < 0) return 0;
  double r = trunc(v + 0.5);
  return r > hi ? hi : r;
}

// Rounded half away from zero: v >= 0 as above; below zero t = v - 0.5, lo when t <= lo,
// else the whole part of t.
double round_signed(double v, double lo, double hi) {
  if (isnan(v)) return 0;
  if (v >= 0) {
    double r = trunc(v + 0.5);
    return r > hi ? hi : r;
  }
  // With the int8_t limits, -2.5 gives t = -3 and stays -3, -0.4 gives t = -0.9 and becomes 0, and
  // -127.6 gives t = -128.1, which is held at -128.
  double t = v - 0.5;
  return t <= lo ? lo : trunc(t);
}

template <typename T>
int read_pixel(const void* block, int32_t k, double* value) {
  *value = static_cast<double>(load<T>(block, k));
  return 0;
}

// Rounds and clamps to the integer type T, then stores it.
template <typename T>
int write_rounded(void* block, int32_t k, double value) {
  // The integer types used here have at most 32 bits, so both limits are exact as doubles and the
  // clamp cannot land just outside T.
  constexpr double lo = std::numeric_limits<T>::min();
  constexpr double hi = std::numeric_limits<T>::max();
  // The clamp must come before the cast, since converting an out-of-range double to an integer is
  // undefined. As uint8_t, 254.5 becomes 255, 300 becomes 255 and -3 becomes 0.
  double rounded = std::is_signed_v<T> ? round_signed(value, lo, hi) : round_unsigned(value, hi);
  store(block, k, static_cast<T>(rounded));
  return 0;
}

unsigned char* byte_of(void* block, int32_t k, int pixels_per_byte) {
  return static_cast<unsigned char*>(block) + k / pixels_per_byte;
}

// ---- big-endian block writer and reader ----

class BlockWriter {
 public:
  // The writer neither owns nor bounds-checks its buffer. Callers compute the exact total first
  // and allocate that much, so a field added to a block must be added to its header size too.
  explicit BlockWriter(unsigned char* out) : out_(out) {}
  void u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_[pos_++] = static_cast<unsigned char>(v >> shift);
  }
  void u16(uint16_t v) {
    out_[pos_++] = static_cast<unsigned char>(v >> 8);
    out_[pos_++] = static_cast<unsigned char>(v);
  }
  void u8(uint8_t v) { out_[pos_++] = v; }
  void f64(double v) {
    // The bit pattern goes out high half first, so 1.0 (0x3FF0000000000000) is written as 3F F0
    // and six zero bytes.
    uint64_t bits = std::bit_cast<uint64_t>(v);
    u32(static_cast<uint32_t>(bits >> 32));
    u32(static_cast<uint32_t>(bits));
  }
  size_t pos() const { return pos_; }

 private:
  unsigned char* out_;
  size_t pos_ = 0;
};

// Reads within the given length only; any read past it marks the reader failed.
class BlockReader {
 public:
  BlockReader(const unsigned char* in, size_t length) : in_(in), length_(length) {}
  // Since pos_ never passes length_, the subtraction cannot wrap; comparing pos_ + bytes with
  // length_ instead could overflow for a huge count.
  bool has(size_t bytes) const { return ok_ && length_ - pos_ >= bytes; }
  uint32_t u32() {
    if (!take(4)) return 0;
    // take has already moved pos_ past the four bytes, hence the step back.
    const unsigned char* p = in_ + pos_ - 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint16_t u16() {
    if (!take(2)) return 0;
    return static_cast<uint16_t>((in_[pos_ - 2] << 8) | in_[pos_ - 1]);
  }
  uint8_t u8() { return take(1) ? in_[pos_ - 1] : 0; }
  double f64() {
    // Two separate statements fix the order of the reads; as operands of one expression they could
    // be evaluated in either order and swap the halves.
    uint64_t high = u32();
    uint64_t low = u32();
    return std::bit_cast<double>((high << 32) | low);
  }
  bool ok() const { return ok_; }
  bool consumed_all() const { return ok_ && pos_ == length_; }

 private:
  // Failure is sticky: once ok_ is false, has refuses every further read and the getters return 0.
  // A caller can therefore read a whole header and test ok once at the end.
  bool take(size_t bytes) {
    if (!has(bytes)) {
      ok_ = false;
      return false;
    }
    pos_ += bytes;
    return true;
  }
  const unsigned char* in_;
  size_t length_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Four 32-bit fields: total length, colour-map type, data type and number of colours.
constexpr size_t kColormapHeader = 16;
// The total length (4), four doubles (32), then histogram kind and bin count (8) make 44 bytes.
constexpr size_t kStatsHeader = 44;

// Any type other than RGBA counts as three values per colour; an unknown type is not rejected.
int entries_per_color(int32_t colormap_type) { return colormap_type == GVS_COLORMAP_RGBA ? 4 : 3; }

// Bytes of a colour map's entries, or -1 when the counts or data type cannot be serialised.
int64_t colormap_entry_bytes(int32_t type, int32_t data_type, int32_t colors) {
  if (colors < 0 || (data_type != GVS_COLORMAP_DATA_8BIT && data_type != GVS_COLORMAP_DATA_16BIT))
    return -1;
  int width = data_type == GVS_COLORMAP_DATA_16BIT ? 2 : 1;
  // Widening colors first keeps the product from overflowing 32 bits. Two RGBA colours of 16 bits
  // take 2 * 4 * 2 = 16 bytes.
  return int64_t{colors} * entries_per_color(type) * width;
}

// Number of break and count values of a statistics record, or -1 when they are impossible.
int64_t stats_values(int32_t kind, int32_t bins) {
  // Explicit breaks are the inner borders between bins, one fewer than the bins, so at least one
  // bin is required. With 4 bins there are 3 breaks and 4 counts, 7 values in all; other kinds
  // store the counts alone.
  if (bins < 0 || (kind == GVS_HISTOGRAM_EXPLICIT_BREAKS && bins < 1)) return -1;
  int64_t breaks = kind == GVS_HISTOGRAM_EXPLICIT_BREAKS ? bins - 1 : 0;
  return breaks + bins;
}

// The total is handed out as an int32_t, so a larger block cannot be described to the caller.
bool fits_block(int64_t total) { return total >= 0 && total <= INT32_MAX; }

// Outs are set only once the arguments are known to be there.
bool clear_outs(unsigned char** block, int32_t* length) {
  if (block == nullptr || length == nullptr) return false;
  *block = nullptr;
  *length = 0;
  return true;
}

// malloc(0) may return null; asking for at least one byte makes null mean only that memory ran
// out, even for a map with no colours.
void* allocate(size_t bytes) { return malloc(bytes > 0 ? bytes : 1); }

// Reads the total length and checks it against the given block length.
bool checked_total(BlockReader& in, int32_t length, const char* caller) {
  // The stored total is compared as an unsigned value widened to 64 bits, so one with its top bit
  // set is too large rather than negative. The length test comes first, so four bytes are there to
  // read.
  if (length < 4 || static_cast<int64_t>(in.u32()) > length) {
    GVS_print_debug(stderr, "%s: invalid length.\n", caller);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Pixels run from the high bit down: k = 10 is in byte 1 under mask 0x80 >> 2 = 0x20.
int GVS_pixel_read_1bit(const void* block, int32_t k, double* value) {
  unsigned char byte = static_cast<const unsigned char*>(block)[k / 8];
  *value = (byte & (0x80 >> (k % 8))) ? 1.0 : 0.0;
  return 0;
}

int GVS_pixel_write_1bit(void* block, int32_t k, double value) {
  unsigned char* byte = byte_of(block, k, 8);
  unsigned char mask = static_cast<unsigned char>(0x80 >> (k % 8));
  // The rounded value counts modulo 256, so 0.5 sets the bit, while 0.4 and 256 clear it. NaN and
  // negative values clear it as well.
  bool set = !isnan(value) && value >= 0 && fmod(trunc(value + 0.5), 256.0) != 0;
  *byte = set ? (*byte | mask) : (*byte & ~mask);
  return 0;
}

int GVS_pixel_read_4bit(const void* block, int32_t k, double* value) {
  unsigned char byte = static_cast<const unsigned char*>(block)[k / 2];
  // Even pixels are in the high half of the byte and odd ones in the low half. The return value is
  // the pixel itself, 0 to 15, so a non-zero result is not an error code.
  int pixel = (k % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
  *value = pixel;
  return pixel;
}

int GVS_pixel_write_4bit(void* block, int32_t k, double value) {
  unsigned char* byte = byte_of(block, k, 2);
  // The clamp to 15 keeps the value within its four bits; otherwise an odd pixel could spill into
  // its even neighbour. The merge below preserves the other half of the byte.
  auto pixel = static_cast<unsigned char>(round_unsigned(value, 15));
  *byte = (k % 2 == 0) ? ((*byte & 0x0F) | (pixel << 4)) : ((*byte & 0xF0) | pixel);
  return 0;
}

// The element type decides how the bytes are read: 0xFF is -1 here and 255 in the uchar reader.
// Every integer type in this group converts to double exactly.
int GVS_pixel_read_char(const void* b, int32_t k, double* v) { return read_pixel<int8_t>(b, k, v); }
int GVS_pixel_read_uchar(const void* b, int32_t k, double* v) { return read_pixel<uint8_t>(b, k, v); }
int GVS_pixel_read_short(const void* b, int32_t k, double* v) { return read_pixel<int16_t>(b, k, v); }
int GVS_pixel_read_ushort(const void* b, int32_t k, double* v) { return read_pixel<uint16_t>(b, k, v); }
// The long and ulong functions work on 32-bit elements, whatever the size of the host's own long.
int GVS_pixel_read_long(const void* b, int32_t k, double* v) { return read_pixel<int32_t>(b, k, v); }
int GVS_pixel_read_ulong(const void* b, int32_t k, double* v) { return read_pixel<uint32_t>(b, k, v); }
int GVS_pixel_read_float(const void* b, int32_t k, double* v) { return read_pixel<float>(b, k, v); }
int GVS_pixel_read_double(const void* b, int32_t k, double* v) { return read_pixel<double>(b, k, v); }

int GVS_pixel_write_char(void* b, int32_t k, double v) { return write_rounded<int8_t>(b, k, v); }
int GVS_pixel_write_uchar(void* b, int32_t k, double v) { return write_rounded<uint8_t>(b, k, v); }
int GVS_pixel_write_short(void* b, int32_t k, double v) { return write_rounded<int16_t>(b, k, v); }
int GVS_pixel_write_ushort(void* b, int32_t k, double v) { return write_rounded<uint16_t>(b, k, v); }
int GVS_pixel_write_long(void* b, int32_t k, double v) { return write_rounded<int32_t>(b, k, v); }
int GVS_pixel_write_ulong(void* b, int32_t k, double v) { return write_rounded<uint32_t>(b, k, v); }

// No rounding or clamping takes place for floating-point pixels, so NaN is stored as NaN; the
// value only loses precision to float.
int GVS_pixel_write_float(void* block, int32_t k, double value) {
  store(block, k, static_cast<float>(value));
  return 0;
}

int GVS_pixel_write_double(void* block, int32_t k, double value) {
  store(block, k, value);
  return 0;
}

int GVS_rasterband_colormap_serialize(const rasterband_colormap* cm, unsigned char** block,
                                      int32_t* length) {
  // The outs are cleared last in this chain, so a null map or null entries leaves them untouched.
  // Every failure after this point leaves a null block and length 0.
  if (cm == nullptr || cm->entries == nullptr || !clear_outs(block, length))
    return GVB_INVALID_POINTER;
  int64_t entry_bytes = colormap_entry_bytes(cm->colormap_type, cm->data_type, cm->num_colors);
  int64_t total = kColormapHeader + entry_bytes;
  if (entry_bytes < 0 || !fits_block(total)) return GVB_INVALID_PARAM_VALUE;
  // On success the block passes to the caller, who must release it with free.
  auto* out = static_cast<unsigned char*>(allocate(total));
  if (out == nullptr) return GVB_READ_NO_MEMORY;

  BlockWriter w(out);
  w.u32(0);  // total length, written last
  w.u32(cm->colormap_type);
  w.u32(cm->data_type);
  w.u32(cm->num_colors);
  // Counts values rather than bytes, because the loop indexes the entries by element: 16 entry
  // bytes are 8 values of 16 bits.
  int64_t values = cm->data_type == GVS_COLORMAP_DATA_16BIT ? entry_bytes / 2 : entry_bytes;
  for (int64_t i = 0; i < values; ++i) {
    if (cm->data_type == GVS_COLORMAP_DATA_16BIT)
      w.u16(static_cast<const uint16_t*>(cm->entries)[i]);
    else
      w.u8(static_cast<const uint8_t*>(cm->entries)[i]);
  }
  // A second writer starts again at offset 0 and so replaces the placeholder without disturbing
  // the rest.
  BlockWriter(out).u32(static_cast<uint32_t>(total));
  *block = out;
  *length = static_cast<int32_t>(total);
  return GVB_SUCCESS;
}

rasterband_colormap* GVS_rasterband_colormap_deserialize(const unsigned char* block,
                                                         int32_t length) {
  static const char kCaller[] = "GVS_rasterband_colormap_deserialize";
  if (block == nullptr) return nullptr;
  BlockReader in(block, length > 0 ? length : 0);
  if (!checked_total(in, length, kCaller)) return nullptr;
  int32_t type = in.i32();
  int32_t data_type = in.i32();
  int32_t colors = in.i32();
  int64_t entry_bytes = colormap_entry_bytes(type, data_type, colors);
  // A truncated header reads as zeros, so ok must be tested as well as the counts. Checking has
  // before allocating keeps a false colour count from requesting more memory than the block could
  // fill. The negative test must precede has, which takes an unsigned size.
  if (!in.ok() || entry_bytes < 0 || !in.has(entry_bytes)) {
    GVS_print_debug(stderr, "%s: invalid length.\n", kCaller);
    return nullptr;
  }
  // Zeroed memory leaves entries null, so the free function also works on a record that is only
  // partly built.
  auto* cm = static_cast<rasterband_colormap*>(calloc(1, sizeof(rasterband_colormap)));
  if (cm == nullptr) return nullptr;
  cm->colormap_type = type;
  cm->data_type = data_type;
  cm->num_colors = colors;
  cm->entries = allocate(entry_bytes);
  if (cm->entries == nullptr) {
    GVS_rasterband_colormap_free(cm);
    return nullptr;
  }
  if (data_type == GVS_COLORMAP_DATA_16BIT) {
    for (int64_t i = 0; i < entry_bytes / 2; ++i) static_cast<uint16_t*>(cm->entries)[i] = in.u16();
  } else {
    for (int64_t i = 0; i < entry_bytes; ++i) static_cast<uint8_t*>(cm->entries)[i] = in.u8();
  }
  // The entries must end exactly at the given length; trailing bytes make the block invalid.
  if (!in.consumed_all()) {
    GVS_rasterband_colormap_free(cm);
    GVS_print_debug(stderr, "%s: invalid length.\n", kCaller);
    return nullptr;
  }
  return cm;
}

void GVS_rasterband_colormap_free(rasterband_colormap* cm) {
  if (cm == nullptr) return;
  free(cm->entries);
  free(cm);
}

int GVS_rasterband_stats_serialize(const rasterband_stats* st, unsigned char** block,
                                   int32_t* length) {
  bool explicit_breaks = st != nullptr && st->histogram_kind == GVS_HISTOGRAM_EXPLICIT_BREAKS;
  // Breaks are required only for the explicit kind; for other kinds the pointer is ignored and may
  // be null.
  if (st == nullptr || st->bin_counts == nullptr || (explicit_breaks && st->bin_breaks == nullptr) ||
      !clear_outs(block, length))
    return GVB_INVALID_POINTER;
  int64_t values = stats_values(st->histogram_kind, st->num_bins);
  // For 4 bins with explicit breaks this is 44 + 8 * 7 = 100 bytes.
  int64_t total = kStatsHeader + 8 * values;
  if (values < 0 || !fits_block(total)) return GVB_INVALID_PARAM_VALUE;
  auto* out = static_cast<unsigned char*>(allocate(total));
  if (out == nullptr) return GVB_READ_NO_MEMORY;

  BlockWriter w(out);
  w.u32(0);  // total length, written last
  w.f64(st->min);
  w.f64(st->max);
  w.f64(st->mean);
  w.f64(st->stddev);
  w.u32(st->histogram_kind);
  w.u32(st->num_bins);
  // All breaks come before all counts, and the deserialiser reads them in the same order.
  if (explicit_breaks)
    for (int32_t i = 0; i < st->num_bins - 1; ++i) w.f64(st->bin_breaks[i]);
  for (int32_t i = 0; i < st->num_bins; ++i) w.f64(st->bin_counts[i]);
  BlockWriter(out).u32(static_cast<uint32_t>(total));
  *block = out;
  *length = static_cast<int32_t>(total);
  return GVB_SUCCESS;
}

rasterband_stats* GVS_rasterband_stats_deserialize(const unsigned char* block, int32_t length) {
  static const char kCaller[] = "GVS_rasterband_stats_deserialize";
  if (block == nullptr) return nullptr;
  BlockReader in(block, length > 0 ? length : 0);
  if (!checked_total(in, length, kCaller)) return nullptr;
  // The header is read into a local record, so nothing is allocated until its counts have been
  // checked against the block.
  rasterband_stats header{};
  header.min = in.f64();
  header.max = in.f64();
  header.mean = in.f64();
  header.stddev = in.f64();
  header.histogram_kind = in.i32();
  header.num_bins = in.i32();
  int64_t values = stats_values(header.histogram_kind, header.num_bins);
  if (!in.ok() || values < 0 || !in.has(8 * values)) {
    GVS_print_debug(stderr, "%s: invalid length.\n", kCaller);
    return nullptr;
  }
  auto* st = static_cast<rasterband_stats*>(calloc(1, sizeof(rasterband_stats)));
  if (st == nullptr) return nullptr;
  *st = header;
  bool explicit_breaks = header.histogram_kind == GVS_HISTOGRAM_EXPLICIT_BREAKS;
  int32_t breaks = explicit_breaks ? header.num_bins - 1 : 0;
  // bin_breaks stays null unless the breaks are explicit. With a single bin it is non-null but
  // holds no values.
  st->bin_breaks = explicit_breaks ? static_cast<double*>(allocate(8 * size_t(breaks))) : nullptr;
  st->bin_counts = static_cast<double*>(allocate(8 * size_t(header.num_bins)));
  // Either array may be the one that failed; the free function accepts the null one and releases
  // the other.
  if (st->bin_counts == nullptr || (explicit_breaks && st->bin_breaks == nullptr)) {
    GVS_rasterband_stats_free(st);
    return nullptr;
  }
  for (int32_t i = 0; i < breaks; ++i) st->bin_breaks[i] = in.f64();
  for (int32_t i = 0; i < header.num_bins; ++i) st->bin_counts[i] = in.f64();
  if (!in.consumed_all()) {
    GVS_rasterband_stats_free(st);
    GVS_print_debug(stderr, "%s: invalid length.\n", kCaller);
    return nullptr;
  }
  return st;
}

// Frees the arrays along with the record, so both must come from malloc or be null, as the
// deserialiser leaves them.
void GVS_rasterband_stats_free(rasterband_stats* st) {
  if (st == nullptr) return;
  free(st->bin_breaks);
  free(st->bin_counts);
  free(st);
}

int32_t GVS_rasterband_get_serialized_length(const unsigned char* block) {
  if (block == nullptr) return 0;
  // The block must hold at least 4 bytes, as nothing here can check that. The stored number is
  // returned unvalidated and is negative when its top bit is set.
  return BlockReader(block, 4).i32();
}

}  // extern "C"
