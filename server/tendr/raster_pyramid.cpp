// Pyramid levels of a raster's bands: each level half the size of the one below, every output
// tile resampled from the 2 x 2 (nearest, bilinear) or 4 x 4 (cubic) tiles beneath it, tiles
// without a valid cell left out and full tiles stored without their mask.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "svrsys/layer/layer_raster_tiles.h"
#include "system/gvs_pixel.h"
#include "tendr/obj_raster_common.h"
#include "tendr/raster_tiles.h"

using namespace raster_worker;

namespace {

// Builds the levels bottom up, each from tiles read back from the one below, so a level must be
// stored completely before the next begins. pyramid_build checks the request and gives each band
// its own BandPyramid, which gathers decoded source tiles into one area, hands them to a resampler
// through resample_area, and encodes and inserts the result. The resamplers share one loop and
// differ in how they compute a cell. Validity travels as a bit mask beside the pixels, and a
// missing tile counts as all invalid.
bool bit(const unsigned char* mask, int64_t k) { return mask[k >> 3] & (0x80 >> (k & 7)); }
void set_bit(unsigned char* mask, int64_t k, bool value) {
  if (value) mask[k >> 3] |= static_cast<unsigned char>(0x80 >> (k & 7));
  else mask[k >> 3] &= static_cast<unsigned char>(~(0x80 >> (k & 7)));
}

// C++ division truncates towards zero, which would put cell -1 in tile 0; with tiles of 64 this
// gives -1.
int32_t floor_div(int32_t a, int32_t b) {
  const int32_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A cell of the gathered area: whether it is valid, and its value. X and Y count from the
// area's upper-left cell.
struct Area {
  const resample_area& a;
  bool valid(int32_t X, int32_t Y) const {
    const int32_t tx = X / a.tile_width, ty = Y / a.tile_height;
    // The sign is tested on X and Y themselves, since -1 / tile_width is 0 and would pass as the
    // first tile.
    if (X < 0 || Y < 0 || tx >= a.span || ty >= a.span) return false;
    const int32_t t = ty * a.span + tx;
    if (!a.tiles[t]) return false;
    // With 64 x 64 tiles and a span of 2, X = 70 and Y = 10 fall in slot 1, at cell 10 * 64 + 6 =
    // 646.
    return bit(a.masks[t], int64_t{Y % a.tile_height} * a.tile_width + X % a.tile_width);
  }
  // Call it after valid() has accepted the cell; the tile pointer is not checked here.
  double value(int32_t X, int32_t Y) const {
    const int32_t t = (Y / a.tile_height) * a.span + X / a.tile_width;
    double v = 0;
    a.read(a.tiles[t], (Y % a.tile_height) * a.tile_width + X % a.tile_width, &v);
    return v;
  }
};

// Runs `cell` over every output cell; a cell without a result gets 0 and an invalid mask bit.
template <class Cell>
int resample(const resample_area* area, unsigned char* out, unsigned char* out_mask, int32_t* full, Cell cell) {
  const Area src{*area};
  *full = 1;
  const int64_t cells = int64_t{area->tile_width} * area->tile_height;
  // The mask starts all valid and bits are cleared as cells fail. Bits behind the last cell stay
  // set when the count is not a multiple of 8.
  std::memset(out_mask, 0xff, static_cast<size_t>((cells + 7) / 8));
  for (int32_t y = 0; y < area->tile_height; ++y)
    for (int32_t x = 0; x < area->tile_width; ++x) {
      const int64_t k = int64_t{y} * area->tile_width + x;
      double v = 0;
      if (cell(src, x, y, &v)) {
        area->write(out, static_cast<int32_t>(k), v);
      } else {
        area->write(out, static_cast<int32_t>(k), 0);
        set_bit(out_mask, k, false);
        *full = 0;
      }
    }
  return 0;
}

}  // namespace

// Takes the first valid cell of the four beneath, lower right first. Output cell (3, 5) tries (7,
// 11), (6, 11), (7, 10) and (6, 10). No values are mixed, which is why colour-mapped images must
// use this method.
int resample_nearest(const resample_area* area, unsigned char* out, unsigned char* out_mask, int32_t* full) {
  return resample(area, out, out_mask, full, [](const Area& s, int32_t x, int32_t y, double* v) {
    static const int order[4][2] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
    for (const auto& o : order)
      if (s.valid(2 * x + o[0], 2 * y + o[1])) {
        *v = s.value(2 * x + o[0], 2 * y + o[1]);
        return true;
      }
    return false;
  });
}

// Averages each row's valid cells, then the rows, so a gap shifts weight: an upper row of 10 and
// 20 over a single valid 40 gives (15 + 40) / 2 = 27.5, not the plain mean of 23.3.
int resample_bilinear(const resample_area* area, unsigned char* out, unsigned char* out_mask, int32_t* full) {
  return resample(area, out, out_mask, full, [](const Area& s, int32_t x, int32_t y, double* v) {
    double rows = 0;
    int row_count = 0;
    for (int j = 0; j < 2; ++j) {
      double sum = 0;
      int n = 0;
      for (int i = 0; i < 2; ++i)
        if (s.valid(2 * x + i, 2 * y + j)) sum += s.value(2 * x + i, 2 * y + j), ++n;
      // A row without a valid cell is left out of both the sum and the count, which also avoids
      // dividing by zero.
      if (n > 0) rows += sum / n, ++row_count;
    }
    if (row_count == 0) return false;
    *v = rows / row_count;
    return true;
  });
}

int resample_bicubic(const resample_area* area, unsigned char* out, unsigned char* out_mask, int32_t* full) {
  const double t = 0.5, u = t + 1;
  // These are cubic B-spline weights for a point midway between cells: about 0.0208, 0.4792,
  // 0.4792 and 0.0208. The last is taken as the remainder so that they add up to 1 and flat areas
  // keep their value.
  const double w0 = ((-0.16666666667 * u + 1) * u - 2) * u + 1.3333333333;
  const double w1 = ((0.5 * t - 1) * t) * t + 0.6666666667;
  const double weights[4] = {w0, w1, w1, 1 - w0 - w1 - w1};
  // The gathered tiles start one tile left of and above the output tile's own sources.
  const int32_t ox = area->tile_width, oy = area->tile_height;
  return resample(area, out, out_mask, full, [&](const Area& s, int32_t x, int32_t y, double* v) {
    // The 4 x 4 cells start one before the pair that the output cell covers. For x = 0 that is ox
    // - 1, the last column of the tile to the left.
    const int32_t X0 = ox + 2 * x - 1, Y0 = oy + 2 * y - 1;
    // One of the four middle cells must be valid. The outer ring alone yields nothing, so the
    // image does not spread beyond its edge.
    if (!s.valid(X0 + 1, Y0 + 1) && !s.valid(X0 + 2, Y0 + 1) && !s.valid(X0 + 1, Y0 + 2) && !s.valid(X0 + 2, Y0 + 2))
      return false;
    double row_value[4];
    bool row_valid[4];
    int first_row = -1;
    for (int j = 0; j < 4; ++j) {
      int first = -1;
      for (int i = 0; i < 4 && first < 0; ++i)
        if (s.valid(X0 + i, Y0 + j)) first = i;
      row_valid[j] = first >= 0;
      if (!row_valid[j]) continue;
      // Gaps in a row take its leftmost valid value, so the weights still add up to 1.
      const double fill = s.value(X0 + first, Y0 + j);
      double sum = 0;
      for (int i = 0; i < 4; ++i) sum += weights[i] * (s.valid(X0 + i, Y0 + j) ? s.value(X0 + i, Y0 + j) : fill);
      row_value[j] = sum;
      if (first_row < 0) first_row = j;
    }
    double sum = 0;
    // Empty rows borrow the first valid row. One exists, because a middle cell was found valid
    // above.
    for (int j = 0; j < 4; ++j) sum += weights[j] * (row_valid[j] ? row_value[j] : row_value[first_row]);
    *v = sum;
    return true;
  });
}

// Derives a level from each side and takes the larger, unless they differ by more than 4; then the
// shorter side's level plus 4 is the limit. Sides of 20000 and 64 give 6 and 1, so the result is
// 5.
int pyramid_max_level(int32_t width, int32_t height, int32_t* level) {
  if (!level) return GVB_INVALID_POINTER;
  auto of = [](int32_t d) -> int32_t {
    if (d <= 64) return 1;
    // Larger sides subtract a larger k, and the cast cuts the fraction off: 1000 gives 9.97 - 6 +
    // 0.5, so 4, and 5000 gives 12.29 - 7 + 0.5, so 5.
    const int k = d <= 1024 ? 6 : d <= 10240 ? 7 : d <= 102400 ? 8 : 9;
    return static_cast<int32_t>(std::log2(static_cast<double>(d)) - k + 0.5);
  };
  const int32_t lw = of(width), lh = of(height);
  *level = std::abs(lw - lh) > 4 ? std::min(lw, lh) + 4 : std::max(lw, lh);
  return 0;
}

void tile_index_of(double dx, double dy, int32_t tile_width, int32_t tile_height, double cell_width,
                   double cell_height, int32_t* column, int32_t* row) {
  // Rounding to a whole cell comes before the division into tiles, so a coordinate at 63.9999999
  // cells counts as 64 and lands in the second tile of 64, not the first.
  const auto c = static_cast<int32_t>(std::round(dx / cell_width));
  const auto r = static_cast<int32_t>(std::round(dy / cell_height));
  *column = floor_div(c, tile_width);
  *row = floor_div(r, tile_height);
}

namespace {

using Reader = int (*)(const void*, int32_t, double*);
using Writer = int (*)(void*, int32_t, double);

// On an unknown type both pointers stay unset, so the caller must stop at false.
bool pixel_access(int32_t type, Reader* read, Writer* write) {
  switch (type) {
    case GVS_PIXEL_1BIT: *read = GVS_pixel_read_1bit, *write = GVS_pixel_write_1bit; return true;
    case GVS_PIXEL_4BIT: *read = GVS_pixel_read_4bit, *write = GVS_pixel_write_4bit; return true;
    case GVS_PIXEL_UCHAR: *read = GVS_pixel_read_uchar, *write = GVS_pixel_write_uchar; return true;
    case GVS_PIXEL_CHAR: *read = GVS_pixel_read_char, *write = GVS_pixel_write_char; return true;
    case GVS_PIXEL_USHORT: *read = GVS_pixel_read_ushort, *write = GVS_pixel_write_ushort; return true;
    case GVS_PIXEL_SHORT: *read = GVS_pixel_read_short, *write = GVS_pixel_write_short; return true;
    case GVS_PIXEL_ULONG: *read = GVS_pixel_read_ulong, *write = GVS_pixel_write_ulong; return true;
    case GVS_PIXEL_LONG: *read = GVS_pixel_read_long, *write = GVS_pixel_write_long; return true;
    case GVS_PIXEL_FLOAT: *read = GVS_pixel_read_float, *write = GVS_pixel_write_float; return true;
    case GVS_PIXEL_DOUBLE: *read = GVS_pixel_read_double, *write = GVS_pixel_write_double; return true;
    default: return false;
  }
}

// One band's pyramid: its tiles of each level read back, decoded, resampled and stored.
struct BandPyramid {
  server_stream* st;
  // A reference, so the band list must outlive this object.
  const RASTERBAND& band;
  int32_t pixel_bytes, mask_bytes, tile_bytes;
  // The largest size zlib can give for a tile with its mask; it sizes both the output and the
  // scratch buffer.
  int32_t coded_room;
  std::vector<unsigned char> area;       // span x span decoded tiles, each pixels then mask
  std::vector<unsigned char> present;    // which of them exist
  std::vector<unsigned char> out;        // 4 free bytes, then pixels and mask
  std::vector<unsigned char> scratch;
  gvs_zstream* inflater = nullptr;

  BandPyramid(server_stream* stream, const RASTERBAND& b)
      : st(stream),
        band(b),
        pixel_bytes(static_cast<int32_t>(tile_pixel_bytes(b))),
        mask_bytes(static_cast<int32_t>(tile_mask_bytes(b))),
        tile_bytes(pixel_bytes + mask_bytes),
        coded_room(static_cast<int32_t>(compressBound(static_cast<uLong>(tile_bytes)))) {}
  // Frees the inflater here because build has many early returns after opening it.
  ~BandPyramid() {
    if (inflater) GVS_inflate_end(inflater);
  }
  bool compressed() const { return compression_of(band) == RB_COMPRESSION_ZLIB; }

  // Source tile (column, row) of the level into slot t of the area; a missing tile is absent,
  // one stored without mask gets a full mask.
  int gather(int32_t t, int32_t level, int32_t column, int32_t row, int32_t across, int32_t down, int32_t shift_column,
             int32_t shift_row) {
    // Slots are reused for every output tile, so the old mark is cleared first and set again after
    // a successful decode.
    present[t] = 0;
    // Positions outside the level are normal: the cubic area begins one tile before the image, and
    // an odd tile count leaves the last pair half empty.
    if (column < 0 || row < 0 || column >= across || row >= down) return 0;
    unsigned char* data = nullptr;
    int32_t length = 0;
    // Bounds are tested on numbers counted from 0; the shift turns them into stored tile numbers
    // just for the fetch.
    int rc = DB_stream_fetch_pixel_data(st->db, band.rasterband_id, level, row + shift_row, column + shift_column,
                                        &data, &length);
    if (rc != 0) return rc;
    // A tile may be missing at any level, as output tiles without a valid cell are not stored.
    if (!data || length <= 0) return 0;
    unsigned char* tile = area.data() + static_cast<size_t>(t) * tile_bytes;
    rc = GVS_pixel_data_decode(data, &length, tile, tile_bytes, pixel_bytes, band.band_types, scratch.data(),
                               static_cast<int32_t>(scratch.size()), inflater);
    if (rc != 0) return GVB_INVALID_PARAM_VALUE;
    if (length == pixel_bytes) std::memset(tile + pixel_bytes, 0xff, mask_bytes);
    else if (length != tile_bytes) return GVB_INVALID_PARAM_VALUE;
    present[t] = 1;
    return 0;
  }

  // The stored form of an output tile, in place (its room holds deflate's growth).
  int encode(unsigned char* pixels, int32_t* length) {
    return raster_tile_encode(band.band_types, pixel_bytes, pixels, length, scratch.data(),
                              static_cast<int32_t>(scratch.size()));
  }

  // Stops at the first failure and leaves tiles already inserted where they are.
  int build(const RASTERATTR* attr, int32_t method) {
    Reader read;
    Writer write;
    if (!pixel_access(pixel_type_of(band), &read, &write)) return GVB_INVALID_PARAM_VALUE;
    const int32_t span = method == 3 ? 4 : 2;
    area.assign(static_cast<size_t>(span) * span * tile_bytes, 0);
    present.assign(static_cast<size_t>(span) * span, 0);
    // Encoding writes the packed bytes back over the pixels, so the buffer has room for the
    // compressed size and not just for the tile.
    out.assign(4 + static_cast<size_t>(coded_room), 0);
    scratch.assign(static_cast<size_t>(coded_room), 0);
    if (compressed() && GVS_inflate_init(&inflater) != 0) return GVB_SERVER_NO_MEMORY;
    // Where the image starts in the level-0 grid (its first tile and the cells before it).
    int32_t column_offset = 0, row_offset = 0, first_column = 0, first_row = 0;
    rasterband_tile_offsets(&band, &column_offset, &row_offset, &first_column, &first_row);
    const int32_t tw = band.block_width, th = band.block_height;
    // The cells before the image count as width and height, so tile borders of each level line up
    // with pairs of tiles in the level below.
    int32_t W = band.band_width + column_offset, H = band.band_height + row_offset;
    int32_t across = (W + tw - 1) / tw, down = (H + th - 1) / th;
    std::vector<const unsigned char*> tiles(static_cast<size_t>(span) * span), masks(tiles.size());
    for (int32_t level = 1; level <= attr->pyramid_level; ++level) {
      // Halving rounds up so that an odd last cell keeps a parent. With tiles of 64, a width of
      // 130 has 3 tiles, then 65 has 2, then 33 has 1.
      W = (W + 1) / 2;
      H = (H + 1) / 2;
      const int32_t level_across = (W + tw - 1) / tw, level_down = (H + th - 1) / th;
      // Level 0 keeps the grid numbers of the raster, which may start anywhere; levels built here
      // are numbered from 0, so just the first pass shifts.
      const int32_t shift_column = level == 1 ? first_column : 0, shift_row = level == 1 ? first_row : 0;
      for (int32_t r = 0; r < level_down; ++r)
        for (int32_t c = 0; c < level_across; ++c) {
          const int32_t base = span == 4 ? -1 : 0;
          // Output column 1 reads source columns 2 and 3 with a span of 2, or 1 to 4 with a span
          // of 4.
          for (int32_t j = 0; j < span; ++j)
            for (int32_t i = 0; i < span; ++i)
              if (const int rc = gather(j * span + i, level - 1, 2 * c + base + i, 2 * r + base + j, across, down,
                                        shift_column, shift_row);
                  rc != 0)
                return rc;
          for (size_t t = 0; t < tiles.size(); ++t) {
            tiles[t] = present[t] ? area.data() + t * tile_bytes : nullptr;
            masks[t] = present[t] ? area.data() + t * tile_bytes + pixel_bytes : nullptr;
          }
          resample_area a{tw, th, span, tiles.data(), masks.data(), read, write};
          unsigned char* pixels = out.data() + 4;
          // The buffer still holds the previous tile's encoded bytes.
          std::memset(pixels, 0, static_cast<size_t>(tile_bytes));
          int32_t full = 0;
          (method == 1 ? resample_nearest : method == 2 ? resample_bilinear : resample_bicubic)(
              &a, pixels, pixels + pixel_bytes, &full);
          bool any = false;
          for (int64_t k = 0; k < int64_t{tw} * th && !any; ++k) any = bit(pixels + pixel_bytes, k);
          // A skipped tile is read by the next level as absent, hence as all invalid.
          if (!any) continue;
          // The mask lies behind the pixels, so the shorter length leaves it out; gather restores
          // a full one on reading.
          int32_t length = full ? pixel_bytes : tile_bytes;
          if (const int rc = encode(pixels, &length); rc != 0) return rc;
          // The buffer is passed from its 4 free bytes on, while the length counts just the tile
          // data after them.
          if (const int rc = DB_execute_insert_tile(st->db, band.rasterband_id, r, c, level, out.data(), length);
              rc != 0)
            return rc;
        }
      // The level just stored becomes the source, so its tile counts are the bounds for the next
      // gather.
      across = level_across;
      down = level_down;
    }
    return 0;
  }
};

}  // namespace

// Needs bands whose flags already carry the level and method of attr, so new or altered bands must
// be listed again before this call. A level below 1 or an empty list succeeds with nothing built.
int pyramid_build(server_stream* st, const RASTERBAND* bands, int32_t band_count, const RASTERATTR* attr) {
  if (attr->pyramid_level < 1 || band_count <= 0) return 0;
  if (const int rc = stored_tiles_usable(bands, band_count); rc != 0) return rc;
  const int32_t method = bands[0].band_flags & RASTER_FLAG_METHOD_MASK;
  // Compared on the first band. Method 0 gets through the earlier checks but is refused here once
  // there is a level to build.
  if (RASTER_BAND_LEVEL(bands[0].band_flags) != attr->pyramid_level || method != attr->pyramid_interpolation ||
      method < 1 || method > 3)
    return GVB_INVALID_PARAM_VALUE;
  for (int32_t i = 0; i < band_count; ++i) {
    // Made anew for each band, as the buffer sizes follow from the band's own tile size, pixel
    // type and compression.
    BandPyramid pyramid(st, bands[i]);
    if (const int rc = pyramid.build(attr, method); rc != 0) {
      // Just database errors have details on the stream worth capturing; other failures are told
      // by their code.
      if (rc == GVB_DBMS_ERROR) stream_error_capture(st);
      return rc;
    }
  }
  return 0;
}
