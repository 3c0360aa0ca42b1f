// A band's statistics from its stored level-0 tiles: minimum, maximum, mean, standard deviation
// and histogram over the pixels inside the band that their tile's mask marks valid; and where
// the band's first pixel lies in its tile grid.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_raster_tiles.h"
#include "system/gvs_bitmap.h"
#include "system/gvs_pixel.h"
#include "system/raster_buf.h"
#include "tendr/obj_raster_common.h"
#include "tendr/tendr_stream.h"

using namespace raster_worker;

namespace {

// Two walks over the tiles at most yield the statistics. TileWalk opens the band's stream and
// buffers, then fetches, decodes and clips one tile at a time and hands each valid pixel to a
// visitor. The first walk gathers count, sums, minimum and maximum, and for pixels of at most 8
// bits the histogram too. Other types need a second walk, because bin_of places a pixel by the
// final minimum and maximum. The tile offsets computed near the end place the band in its grid,
// and open() must succeed before pixels are visited.
constexpr int kBinsPerInteger = 2, kEqualBins = 3, kLogBins = 4;
// Only a request: it is replaced by one bin per integer or by equal bins before bin_of is called,
// which has no case for it.
constexpr int kAutomaticBins = 1;

using PixelReader = int (*)(const void*, int32_t, double*);

// Null for an unknown type, which open() turns into an invalid parameter.
PixelReader reader_of(int32_t pixel_type) {
  switch (pixel_type) {
    case GVS_PIXEL_1BIT: return GVS_pixel_read_1bit;
    case GVS_PIXEL_4BIT: return GVS_pixel_read_4bit;
    case GVS_PIXEL_UCHAR: return GVS_pixel_read_uchar;
    case GVS_PIXEL_CHAR: return GVS_pixel_read_char;
    case GVS_PIXEL_USHORT: return GVS_pixel_read_ushort;
    case GVS_PIXEL_SHORT: return GVS_pixel_read_short;
    case GVS_PIXEL_ULONG: return GVS_pixel_read_ulong;
    case GVS_PIXEL_LONG: return GVS_pixel_read_long;
    case GVS_PIXEL_FLOAT: return GVS_pixel_read_float;
    case GVS_PIXEL_DOUBLE: return GVS_pixel_read_double;
    default: return nullptr;
  }
}

// Pixel types whose histogram has one bin per possible value (2, 16 or 256 bins).
bool small_integer_type(int32_t pixel_type) {
  return pixel_type == GVS_PIXEL_1BIT || pixel_type == GVS_PIXEL_4BIT || pixel_type == GVS_PIXEL_UCHAR ||
         pixel_type == GVS_PIXEL_CHAR;
}

// With automatic bins, only these types may get one bin per integer in place of equal bins;
// floating types do not.
bool wide_integer_type(int32_t pixel_type) {
  return pixel_type == GVS_PIXEL_USHORT || pixel_type == GVS_PIXEL_SHORT || pixel_type == GVS_PIXEL_ULONG ||
         pixel_type == GVS_PIXEL_LONG;
}

// Rounds down for negative a too, where plain division would round toward zero: -5 / 64 gives -1,
// not 0. Needs b > 0.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// For a >= 0 and b > 0 only: 1100 / 256 gives 5.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The bin of a pixel by the statistics' bin function; -1 for none.
int bin_of(const rasterband_stats& st, double v) {
  const int bins = st.num_bins;
  const double span = st.max - st.min;
  double b = -1;
  switch (st.histogram_kind) {
    case kBinsPerInteger: {
      // One bin per integer value from the minimum up; values past the last bin count in none.
      const double k = std::floor(v - st.min);
      return k >= 0 && k < bins ? static_cast<int>(k) : -1;
    }
    // With minimum 0, maximum 100 and 256 bins, 50 goes to bin 128. A band of one single value has
    // no span and uses bin 0.
    case kEqualBins: b = span > 0 ? (v - st.min) / span * bins : 0; break;
    // The added 1 keeps the logarithm's argument at 1 or more, so the minimum lands in bin 0. With
    // minimum 0, maximum 255 and 256 bins, 15 gives 4 / 8 * 256 = bin 128.
    case kLogBins: b = span > 0 ? std::log2(1 + v - st.min) / std::log2(1 + span) * bins : 0; break;
    case GVS_HISTOGRAM_EXPLICIT_BREAKS: {
      // N bins have N - 1 ascending breaks, and a value equal to a break belongs to the bin above
      // it: with breaks 10 and 20, 5 goes to bin 0, 10 to bin 1 and 20 to bin 2. At least two bins
      // are needed, or the index turns negative.
      if (v >= st.bin_breaks[bins - 2]) return bins - 1;
      for (int i = 0; i < bins - 1; ++i)
        if (v < st.bin_breaks[i]) return i;
      // Reached when the comparisons all fail, as they do for NaN.
      return bins - 1;
    }
    default: return -1;
  }
  // The maximum belongs to the last bin.
  if (!(b >= 0)) return 0;
  return b >= bins ? bins - 1 : static_cast<int>(b);
}

// The band's tiles, decoded one after the other with the valid pixels inside the band handed
// to a visitor.
class TileWalk {
 public:
  // The band is kept by reference and must outlive the walk.
  TileWalk(server_handle* s, const RASTERBAND& band) : s_(s), band_(band) {}
  // Each resource is tested first, because open() may return halfway and leaves the release to
  // this destructor.
  ~TileWalk() {
    if (tile_mask_) GVS_raster_bitmap_destroy(tile_mask_, tile_mask_->bits_owned);
    if (bitmap_) GVS_raster_bitmap_destroy(bitmap_, 1);
    if (stream_) {
      DB_stream_free(stream_);
      std::free(stream_);
    }
    if (inflater_) GVS_inflate_end(inflater_);
  }

  // Checks the band before anything is sized by it, then acquires the buffers, the stream and the
  // masks. Called once, before each_pixel.
  int open() {
    const int32_t compression = compression_of(band_);
    if (compression != 0 && compression != 1) return RASTER_BAD_COMPRESSION;
    read_ = reader_of(pixel_type_of(band_));
    if (!read_ || band_.block_width < 1 || band_.block_height < 1 || band_.band_width < 1 || band_.band_height < 1)
      return GVB_INVALID_PARAM_VALUE;
    pixel_bytes_ = tile_pixel_bytes(band_);
    // A decoded tile is its pixels followed by one validity bit per pixel: 128 by 128 at 8 bits
    // takes 16384 + 2048 = 18432 bytes.
    const int64_t whole = pixel_bytes_ + tile_mask_bytes(band_);
    // The sizes are passed on as 32-bit integers further down.
    if (whole > INT32_MAX / 2) return GVB_INVALID_PARAM_VALUE;
    try {
      tile_.resize(static_cast<size_t>(whole));
      if (compression == 1) work_.resize(static_cast<size_t>(whole));
    } catch (...) {
      return GVB_SERVER_NO_MEMORY;
    }
    if (compression == 1 && GVS_inflate_init(&inflater_) != 0) return GVB_SERVER_NO_MEMORY;
    rasterband_tile_offsets(&band_, &column_offset_, &row_offset_, &first_column_, &first_row_);
    // The offset counts as well, since the band may begin inside its first tile: 1000 pixels at
    // offset 100 touch 5 tiles of 256, not 4.
    columns_ = static_cast<int32_t>(ceil_div(int64_t{band_.band_width} + column_offset_, band_.block_width));
    rows_ = static_cast<int32_t>(ceil_div(int64_t{band_.band_height} + row_offset_, band_.block_height));

    if (const int rc = stream_db_open(s_, s_->user_name, &stream_); rc != 0) return rc;
    DB_stream_set_rastercolumn_id(stream_, band_.rastercolumn_id);
    int32_t across = 0, down = 0;
    if (const int rc = DB_rasterband_get_bitmap_mask(s_->instance, &band_, &bitmap_, &across, &down); rc != 0)
      return rc;
    tile_mask_ = GVS_raster_bitmap_create(band_.block_width, band_.block_height, nullptr, 0, 0);
    return tile_mask_ ? 0 : GVB_SERVER_NO_MEMORY;
  }

  // May be called again, and each call fetches and decodes the tiles afresh. A failure can come
  // after some pixels were visited, so the visitor's totals are then partial and must be dropped.
  template <class Visit>
  int each_pixel(Visit visit) {
    const int32_t bw = band_.block_width, bh = band_.block_height;
    for (int32_t r = 0; r < rows_; ++r)
      for (int32_t c = 0; c < columns_; ++c) {
        // A clear bit skips the tile without a fetch; with no bitmap, every tile is tried.
        if (bitmap_ && !GVS_raster_bitmap_test(bitmap_, c, r)) continue;
        bool masked = false;
        bool stored = false;
        if (const int rc = fetch(c, r, &stored, &masked); rc != 0) return rc;
        if (!stored) continue;
        // Only the pixels inside the band count; a tile at the edge holds padding beyond it.
        const int64_t x0 = int64_t{c} * bw - column_offset_, y0 = int64_t{r} * bh - row_offset_;
        // x0 is the tile's left edge counted in band pixels. With width 1000, tiles of 256 and
        // offset 100, the first tile has x0 = -100 and gives pixels 100 to 255, while the fifth
        // has x0 = 924 and gives 0 to 75.
        const int32_t x_from = static_cast<int32_t>(std::max<int64_t>(0, -x0));
        const int32_t x_to = static_cast<int32_t>(std::min<int64_t>(bw, band_.band_width - x0));
        const int32_t y_from = static_cast<int32_t>(std::max<int64_t>(0, -y0));
        const int32_t y_to = static_cast<int32_t>(std::min<int64_t>(bh, band_.band_height - y0));
        for (int32_t y = y_from; y < y_to; ++y)
          for (int32_t x = x_from; x < x_to; ++x) {
            if (masked && !GVS_raster_bitmap_test(tile_mask_, x, y)) continue;
            double v = 0;
            // The index counts pixels, not bytes, because pixels can be smaller than a byte.
            read_(tile_.data(), y * bw + x, &v);
            visit(v);
          }
      }
    return 0;
  }

 private:
  // Takes tile positions relative to the band's first tile. The two flags are only ever set to
  // true here, so the caller clears them before each call.
  int fetch(int32_t c, int32_t r, bool* stored, bool* masked) {
    unsigned char* data = nullptr;
    int32_t length = 0;
    if (const int rc = DB_stream_fetch_pixel_data(stream_, band_.rasterband_id, 0, r + first_row_, c + first_column_,
                                                  &data, &length);
        rc != 0)
      return rc;
    // A tile without data is no error: stored stays false and the caller passes over it.
    if (length == 0 || !data) return 0;
    *stored = true;
    if (GVS_pixel_data_decode(data, &length, tile_.data(), static_cast<int32_t>(tile_.size()),
                              static_cast<int32_t>(pixel_bytes_), band_.band_types, work_.empty() ? nullptr : work_.data(),
                              static_cast<int32_t>(work_.size()), inflater_) != 0)
      return -1;
    // The decoded length tells whether a mask follows the pixels: in the 128 by 128 example 18432
    // means a mask, 16384 means all pixels are valid, and any other length fails.
    if (length == static_cast<int64_t>(tile_.size())) {
      *masked = true;
      // The mask reads its bits directly from tile_, so it holds only until the next fetch
      // overwrites them.
      GVS_raster_bitmap_set_buffer(tile_mask_, tile_.data() + pixel_bytes_, static_cast<int>(tile_.size() - pixel_bytes_));
      return 0;
    }
    return length == pixel_bytes_ ? 0 : -1;
  }

  server_handle* s_;
  const RASTERBAND& band_;
  PixelReader read_ = nullptr;
  int64_t pixel_bytes_ = 0;
  // The decoded tile, and the scratch space for inflating, which stays empty for an uncompressed
  // band.
  std::vector<unsigned char> tile_, work_;
  gvs_zstream* inflater_ = nullptr;
  DB_STREAM* stream_ = nullptr;
  raster_bitmap* bitmap_ = nullptr;
  raster_bitmap* tile_mask_ = nullptr;
  // The offsets lie within one tile; the first column and row are grid positions and may be
  // negative.
  int32_t column_offset_ = 0, row_offset_ = 0, first_column_ = 0, first_row_ = 0, columns_ = 0, rows_ = 0;
};

}  // namespace

extern "C" {

// Splits the distance from the grid's origin to the band's first pixel into whole tiles and a
// remainder that is never negative. With tiles of 64, pixel 100 is column 1, offset 36, and pixel
// -5 is column -1, offset 59. All four results are 0 when no position can be computed.
void rasterband_tile_offsets(const RASTERBAND* b, int32_t* column_offset, int32_t* row_offset, int32_t* first_column,
                             int32_t* first_row) {
  *column_offset = *row_offset = *first_column = *first_row = 0;
  const GV_ENVELOPE& e = b->extent;
  // One pixel across or down has no cell size: such a band starts at the grid's origin.
  if (e.minx > e.maxx || e.miny > e.maxy || b->band_width <= 1 || b->band_height <= 1 || b->block_width < 1 ||
      b->block_height < 1)
    return;
  // The extent spans one cell fewer than there are pixels: 101 pixels over 0 to 1000 make cells of
  // 10.
  const double cx = (e.maxx - e.minx) / (b->band_width - 1), cy = (e.maxy - e.miny) / (b->band_height - 1);
  // Written as a negation so that NaN returns here as well as zero, before the divisions below.
  if (!(cx > 0) || !(cy > 0)) return;
  const auto px = static_cast<int64_t>((e.minx - b->block_origin_x) / cx);
  // Rows count downward while y grows upward, hence the sign: origin 1000, top 800 and cells of 10
  // give row 20.
  const auto py = static_cast<int64_t>(-(e.maxy - b->block_origin_y) / cy);
  *first_column = static_cast<int32_t>(floor_div(px, b->block_width));
  *first_row = static_cast<int32_t>(floor_div(py, b->block_height));
  *column_offset = static_cast<int32_t>(px - int64_t{*first_column} * b->block_width);
  *row_offset = static_cast<int32_t>(py - int64_t{*first_row} * b->block_height);
}

// Reads the wanted histogram kind from the band's stats, which must be present, and fills in the
// rest. A failure in the second walk or later leaves minimum, maximum, mean and deviation already
// written, but no bin counts.
int rasterband_compute_stats(server_handle* s, RASTERBAND* band) {
  rasterband_stats& st = *band->stats;
  // Counts already present are refused, since the new allocation would overwrite their pointer.
  if (st.bin_counts) return -1;
  // Bin numbers are 8 bits wide: a histogram has 2 to 256 bins. Functions 1 and 2 come with no count
  // (the client sends 0): the server computes theirs.
  const bool computed_bins = st.histogram_kind == kAutomaticBins || st.histogram_kind == kBinsPerInteger;
  if (!computed_bins && (st.num_bins < RASTER_MIN_BINS || st.num_bins > RASTER_MAX_BINS))
    return GVB_INVALID_PARAM_VALUE;
  TileWalk walk(s, *band);
  if (const int status = walk.open(); status != 0) return status;
  const int32_t pixel_type = pixel_type_of(*band);
  const bool by_value = small_integer_type(pixel_type);
  // Shifts signed 8-bit values to 0 to 255, so -128 counts in bin 0. For these small types bins
  // start at the type's lowest value, not at the band's minimum.
  const double value_offset = pixel_type == GVS_PIXEL_CHAR ? 128 : 0;
  std::vector<double> histogram(RASTER_MAX_BINS, 0.0);
  int64_t n = 0;
  double sum = 0, squares = 0, minimum = 0, maximum = 0;
  int status = walk.each_pixel([&](double v) {
    if (n == 0 || v < minimum) minimum = v;
    if (n == 0 || v > maximum) maximum = v;
    ++n;
    sum += v;
    squares += v * v;
    if (by_value) histogram[static_cast<unsigned>(static_cast<int>(v + value_offset)) & 0xff] += 1;
  });
  if (status != 0) return status;
  // Nothing has been written to the stats up to here.
  if (n == 0) return RASTER_NO_PIXELS;
  st.min = minimum;
  st.max = maximum;
  st.mean = sum / n;
  // The sample deviation, dividing by n - 1: 2, 4 and 6 give sqrt((56 - 48) / 2) = 2. Rounding can
  // push the difference slightly below zero, which the max keeps out of the root.
  st.stddev = n > 1 ? std::sqrt(std::max(0.0, (squares - sum * sum / n) / (n - 1))) : 0.0;
  if (by_value) {
    // Replaces whatever kind was asked for, as the first walk has already counted by value.
    st.histogram_kind = kBinsPerInteger;
    st.num_bins = 1 << pixel_depth_of(*band);
    if (st.num_bins > RASTER_MAX_BINS) st.num_bins = RASTER_MAX_BINS;
  } else {
    // Counts both ends: integers from 100 to 355 span 256 values and still get a bin each.
    const double span = maximum - minimum + 1;
    if (wide_integer_type(pixel_type) && st.histogram_kind == kAutomaticBins && span <= RASTER_MAX_BINS) {
      st.histogram_kind = kBinsPerInteger;
      st.num_bins = static_cast<int32_t>(span);
    }
    if (st.histogram_kind == kAutomaticBins) {
      st.histogram_kind = kEqualBins;
      st.num_bins = RASTER_MAX_BINS;
    }
    // One bin per integer from the minimum, at most 256 of them.
    if (st.histogram_kind == kBinsPerInteger)
      st.num_bins = static_cast<int32_t>(std::clamp(span, 1.0, double{RASTER_MAX_BINS}));
    std::fill(histogram.begin(), histogram.end(), 0.0);
    // The kind, bin count, minimum and maximum must all be final by now, because bin_of reads them
    // for each pixel.
    status = walk.each_pixel([&](double v) {
      if (const int b = bin_of(st, v); b >= 0) histogram[static_cast<size_t>(b)] += 1;
    });
    if (status != 0) return status;
  }
  // Allocated last, so that the earlier failures leave the pointer null.
  st.bin_counts = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(st.num_bins)));
  if (!st.bin_counts) return GVB_SERVER_NO_MEMORY;
  std::memcpy(st.bin_counts, histogram.data(), sizeof(double) * static_cast<size_t>(st.num_bins));
  return 0;
}

}  // extern "C"
