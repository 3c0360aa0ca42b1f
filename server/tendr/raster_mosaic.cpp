// Rewrites of a row's stored raster: a mosaic (a new image written into the raster at its place
// in the raster's tile grid, the raster grown to the union of both, stored tiles that the new
// ones cover merged and set aside) and a pyramid rebuild; each taken back when the row fails, or
// its superseded tiles dropped when the row is written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_raster_tiles.h"
#include "system/gvs_debug.h"
#include "system/gvs_filter.h"
#include "tendr/obj_raster_common.h"
#include "tendr/raster_tiles.h"

using namespace raster_worker;

namespace {

// Rewrites keep their whole state in raster_load_result: the old bands, the old tile mask, the
// keys of placed tiles and the flags that say how far the rewrite got. A mosaic runs
// mosaic_prepare first, then mosaic_merge_received for each arriving tile with data, then
// mosaic_finish; a rebuild runs pyramid_rebuild_prepare alone. After either, the caller builds the
// new pyramid from the altered bands. raster_rewrite_undo or raster_rewrite_drop then closes the
// rewrite, and both do nothing unless bands_altered was set.
constexpr int kNoRaster = -229;
constexpr int32_t kStatsFlag = 0x8000;

// Cells count from the high bit of each byte: cell 10 is bit 0x20 of byte 1.
bool bit(const unsigned char* mask, int64_t k) { return mask[k >> 3] & (0x80 >> (k & 7)); }

// The flags word of a band that takes the description's pyramid.
int32_t pyramid_flags(int32_t flags, const RASTERATTR& a) {
  // The low 16 bits survive except the option and method bits, which come from the description;
  // the old level above them is lost. A level of 3 adds 0x30000.
  const int32_t kept = flags & 0xffff & ~(RASTER_FLAG_PYRAMID_OPTION | RASTER_FLAG_METHOD_MASK);
  return kept | (a.pyramid_level << 16) | (a.pyramid_second ? RASTER_FLAG_PYRAMID_OPTION : 0) |
         (a.pyramid_interpolation & RASTER_FLAG_METHOD_MASK);
}

// Cell width and height of an extent of that many cells; false without a cell size.
bool cell_size(const GV_ENVELOPE& e, int32_t width, int32_t height, double* cw, double* ch) {
  // The extent spans one cell less than the count, so 100 cells from 0 to 99 have size 1; a single
  // cell would divide by zero.
  if (width <= 1 || height <= 1) return false;
  *cw = (e.maxx - e.minx) / (width - 1);
  *ch = (e.maxy - e.miny) / (height - 1);
  return *cw > 0 && *ch > 0;
}

// The first tile of a band's image in its grid, and its tiles across and down.
void band_tiles(const RASTERBAND& b, int32_t* first_column, int32_t* first_row, int32_t* across, int32_t* down) {
  int32_t column_offset = 0, row_offset = 0;
  // The image may start inside its first tile, so the offset counts as width: 120 cells after an
  // offset of 10 in tiles of 64 need (120 + 10 + 63) / 64 = 3 tiles, not 2.
  rasterband_tile_offsets(&b, &column_offset, &row_offset, first_column, first_row);
  *across = (b.band_width + column_offset + b.block_width - 1) / b.block_width;
  *down = (b.band_height + row_offset + b.block_height - 1) / b.block_height;
}

// Runs `step` for each band while it succeeds; the first failure.
template <class Step>
int each_band(const RASTERBAND* bands, int32_t count, Step step) {
  // Bands after a failed one are not touched, so a caller must be ready for a half-done list. An
  // empty list succeeds.
  for (int32_t i = 0; i < count; ++i)
    if (const int rc = step(bands[i]); rc != 0) return rc;
  return 0;
}

// The old bands' pyramids set aside, all or (a failure brings back those already set aside) none.
int set_pyramids_aside(server_handle* s, raster_load_result* out) {
  const int rc = each_band(out->old_bands, out->old_band_count,
                           [&](const RASTERBAND& b) { return DB_rasterband_save_pyramid(s->instance, &b); });
  if (rc != 0) {
    // The result of bringing them back is ignored; the caller gets the failure that stopped the
    // saving.
    each_band(out->old_bands, out->old_band_count,
              [&](const RASTERBAND& b) { return DB_rasterband_restore_pyramid(s->instance, &b); });
    return rc;
  }
  // Undo and drop both look at this flag, so it is set once every band has been saved.
  out->pyramid_saved = 1;
  return 0;
}

void report(int rc, const char* what) {
  if (rc != 0) GVS_print_debug(stderr, "raster rewrite: %s (%d)\n", what, rc);
}

}  // namespace

// Copies cells to the same cell numbers in the target, leaving neighbours in shared bytes as they
// were. Depths of whole bytes go in one memcpy; depths of 1 to 7 bits are walked by bit position;
// others fail with -1.
int copy_pixels(unsigned char* target, const unsigned char* source, int32_t first, int32_t bits_per_pixel,
                int32_t count) {
  if (count <= 0) return 0;
  if (bits_per_pixel > 0 && bits_per_pixel % 8 == 0) {
    const size_t bytes = static_cast<size_t>(bits_per_pixel / 8);
    std::memcpy(target + first * bytes, source + first * bytes, count * bytes);
    return 0;
  }
  if (bits_per_pixel < 1 || bits_per_pixel > 7) {
    std::fprintf(stderr, "Unsupported pixel depth: %d.\n", bits_per_pixel);
    return -1;
  }
  int64_t from = int64_t{first} * bits_per_pixel;
  const int64_t end = from + int64_t{count} * bits_per_pixel;
  while (from < end) {
    // Whole bytes are copied at once when the position is aligned. Fourteen 1-bit cells from cell
    // 3 cover bits 3 to 16: five single bits, byte 1 as a block, then one more bit.
    if (from % 8 == 0 && end - from >= 8) {
      const int64_t whole = (end - from) / 8;
      std::memcpy(target + from / 8, source + from / 8, static_cast<size_t>(whole));
      from += whole * 8;
      continue;
    }
    const auto m = static_cast<unsigned char>(0x80 >> (from % 8));
    target[from / 8] = static_cast<unsigned char>((source[from / 8] & m) ? (target[from / 8] | m) : (target[from / 8] & ~m));
    ++from;
  }
  return 0;
}

// Fills the cells that the new tile leaves invalid from the stored tile. Both buffers must be
// decoded, pixels first and then the optional mask. A tile's length alone tells whether it has a
// mask, so any length other than these two gives -1.
int mosaic_merge_tile(const unsigned char* stored, int32_t stored_length, unsigned char* fresh, int32_t* fresh_length,
                      int32_t bits_per_pixel, int32_t cells) {
  const auto pixel_bytes = static_cast<int32_t>((int64_t{cells} * bits_per_pixel + 7) / 8);
  const int32_t mask_bytes = (cells + 7) / 8;
  // A new tile without a mask is valid everywhere and covers the stored one completely, so the
  // stored length is not even checked.
  if (*fresh_length == pixel_bytes) return 0;
  if (*fresh_length != pixel_bytes + mask_bytes) return -1;
  const bool stored_masked = stored_length == pixel_bytes + mask_bytes;
  if (!stored_masked && stored_length != pixel_bytes) return -1;
  unsigned char* mask = fresh + pixel_bytes;
  const unsigned char* old_mask = stored + pixel_bytes;
  // A stored tile without a mask can fill any gap; its mask bytes are not read in that case.
  auto fillable = [&](int32_t k) { return !bit(mask, k) && (!stored_masked || bit(old_mask, k)); };
  bool full = true;
  // Runs of fillable cells are copied together. With 8 cells, a new mask of 0xF0 and an old one of
  // 0x0C, cells 4 and 5 are copied, the mask becomes 0xFC, and cells 6 and 7 keep the tile from
  // being full.
  for (int32_t k = 0; k < cells;) {
    if (bit(mask, k)) {
      ++k;
      continue;
    }
    if (!fillable(k)) {
      full = false;
      ++k;
      continue;
    }
    int32_t n = 1;
    while (k + n < cells && fillable(k + n)) ++n;
    if (copy_pixels(fresh, stored, k, bits_per_pixel, n) != 0) return -1;
    for (int32_t i = k; i < k + n; ++i) mask[i >> 3] = static_cast<unsigned char>(mask[i >> 3] | (0x80 >> (i & 7)));
    k += n;
  }
  // Dropping the mask is a matter of length, since the mask lies behind the pixels.
  if (full) *fresh_length = pixel_bytes;
  return 0;
}

int raster_tile_encode(int32_t band_types, int32_t pixel_bytes, unsigned char* pixels, int32_t* length,
                       unsigned char* scratch, int32_t scratch_size) {
  // The compression field, bits 10 to 15, is cleared for the filter call, because the deflate step
  // is done below with zlib directly.
  const int32_t order_only = band_types & ~(0x3f << 10);
  if (GVS_pixel_data_encode(pixels, length, pixel_bytes, order_only, nullptr, 0, nullptr) != 0)
    return GVB_INVALID_PARAM_VALUE;
  if (((band_types >> 10) & 0x3f) != RB_COMPRESSION_ZLIB) return 0;
  // zlib takes the room available here and gives back the packed size. Scratch smaller than
  // compressBound of the length may make it fail.
  uLongf packed = static_cast<uLongf>(scratch_size);
  if (compress2(scratch, &packed, pixels, static_cast<uLong>(*length), Z_DEFAULT_COMPRESSION) != Z_OK)
    return GVB_INVALID_PARAM_VALUE;
  std::memcpy(pixels, scratch, packed);
  *length = static_cast<int32_t>(packed);
  return 0;
}

// Checks that the new image fits the stored raster's cells, works out its tile range, keeps the
// old mask and grows the bands to the union. It must run before the bands are listed for the
// client and before any tile arrives.
int mosaic_prepare(server_stream* st, const RASTERATTR* attr, raster_load_result* out) {
  server_handle* s = st->owner;
  if (out->raster_id <= 0) return kNoRaster;
  out->mosaic = 1;
  const RASTERBAND* old = out->old_bands;
  if (const int rc = stored_tiles_usable(old, out->old_band_count); rc != 0) return rc;
  // The count is tested before old[0] is read. Rasters with a colour map on their first band take
  // no mosaic.
  if (out->old_band_count != attr->band_count || out->old_band_count <= 0 ||
      (old[0].band_flags & RASTER_BAND_HAS_COLORMAP) || pixel_type_of(old[0]) != attr->pixel_type)
    return RASTER_MOSAIC_REFUSED;
  // A band or image one cell across or down has no cell size to compare.
  double band_cw = 0, band_ch = 0, image_cw = 0, image_ch = 0;
  if (!cell_size(old[0].extent, old[0].band_width, old[0].band_height, &band_cw, &band_ch) ||
      !cell_size(attr->extent, attr->image_width, attr->image_height, &image_cw, &image_ch) ||
      !GVS_cell_size_equal(band_cw, image_cw, old[0].extent.maxx) ||
      !GVS_cell_size_equal(band_ch, image_ch, old[0].extent.maxy))
    return RASTER_MOSAIC_REFUSED;
  const GV_ENVELOPE& o = old[0].extent;
  const GV_ENVELOPE& i = attr->extent;
  const GV_ENVELOPE u{std::min(o.minx, i.minx), std::min(o.miny, i.miny), std::max(o.maxx, i.maxx),
                      std::max(o.maxy, i.maxy)};
  // Tile ranges in the old grid: the old image's and the new image's.
  const RASTERBAND& g = old[0];
  // Rows grow downwards from the origin, hence the swapped subtraction for y. With cells of size 1
  // and tiles 64 wide, an x 10 left of the origin falls in column -1.
  auto tile_at = [&](double x, double y, int32_t* column, int32_t* row) {
    tile_index_of(x - g.block_origin_x, g.block_origin_y - y, g.block_width, g.block_height, band_cw, band_ch, column,
                  row);
  };
  int32_t was[4];
  tile_at(o.minx, o.maxy, &was[0], &was[1]);
  tile_at(o.maxx, o.miny, &was[2], &was[3]);
  int32_t* now = out->tile_envelope;
  tile_at(i.minx, i.maxy, &now[0], &now[1]);
  tile_at(i.maxx, i.miny, &now[2], &now[3]);
  // Both ranges include their ends, so old columns 0 to 3 and new columns 3 to 5 overlap. This
  // compares tiles, not cells: images that share a tile without sharing a cell count as
  // overlapping.
  out->overlap = now[0] <= was[2] && was[0] <= now[2] && now[1] <= was[3] && was[1] <= now[3] ? 1 : 0;

  // The old band mask (a band without one has every tile of its grid), for the merge and an undo.
  int32_t across = 0, down = 0;
  int rc = DB_rasterband_get_bitmap_mask(s->instance, &old[0], &out->old_mask, &across, &down);
  if (rc != 0) return rc;
  // Recorded before a full mask is made up in memory, so that an undo can write back no mask where
  // none was stored.
  out->old_mask_stored = out->old_mask ? 1 : 0;
  if (!out->old_mask && !(out->old_mask = GVS_raster_bitmap_create(across, down, nullptr, 1, 1))) return RASTER_BAD_MASK;

  // Set before the first change, so that a failure halfway through the bands still makes the undo
  // run.
  out->bands_altered = 1;
  return each_band(old, out->old_band_count, [&](const RASTERBAND& b) {
    RASTERBAND grown = b;
    // The half rounds to the nearest whole step and the 1 counts the last cell: a union from 0 to
    // 149 with cells of size 1 is 150 wide. The block origin stays, so stored tiles keep their
    // numbers and growth to the left gives negative ones.
    grown.band_width = static_cast<int32_t>((u.maxx - u.minx) / band_cw + 0.5) + 1;
    grown.band_height = static_cast<int32_t>((u.maxy - u.miny) / band_ch + 0.5) + 1;
    grown.extent = u;
    grown.band_flags = pyramid_flags(b.band_flags, *attr) & ~kStatsFlag;
    grown.stats = nullptr;
    return rasterband_alter(s, &grown, nullptr, 0);
  });
}

// Prepares a received tile for its insert. Where no tile was stored it stays as it came; otherwise
// its data is replaced by the merged, encoded tile and the stored one is set aside. Capacity is
// the room at tile->data.
int mosaic_merge_received(server_stream* st, raster_load_result* out, const RASTERBAND* band, GV_RASTILEINFO* tile,
                          int32_t capacity) {
  int32_t first_column = 0, first_row = 0, across = 0, down = 0;
  band_tiles(out->old_bands[0], &first_column, &first_row, &across, &down);
  const int32_t c = tile->column - first_column, r = tile->row - first_row;
  // The mask counts from the old image's first tile, and tiles in the grown part lie outside it,
  // so the range is tested before the bit.
  const bool had_tile = c >= 0 && r >= 0 && c < out->old_mask->width && r < out->old_mask->height &&
                        GVS_raster_bitmap_test(out->old_mask, c, r);
  out->placed.push_back({tile->band_id, tile->row, tile->column, 0});
  if (!had_tile) return 0;
  unsigned char* data = nullptr;
  int32_t length = 0;
  int rc = DB_stream_fetch_pixel_data(st->db, tile->band_id, 0, tile->row, tile->column, &data, &length);
  // A tile that the mask lists but the table does not hold is no error: the new tile goes in
  // unmerged.
  if (rc != 0 || !data || length <= 0) return rc;
  const auto pixel_bytes = static_cast<int32_t>(tile_pixel_bytes(*band));
  const auto tile_bytes = static_cast<int32_t>(pixel_bytes + tile_mask_bytes(*band));
  const auto room = static_cast<int32_t>(compressBound(static_cast<uLong>(tile_bytes)));
  std::vector<unsigned char> stored(static_cast<size_t>(tile_bytes)), fresh(stored.size()), work(static_cast<size_t>(room));
  gvs_zstream* inflater = nullptr;
  if (compression_of(*band) == RB_COMPRESSION_ZLIB && GVS_inflate_init(&inflater) != 0) return GVB_SERVER_NO_MEMORY;
  int32_t fresh_length = tile->data_length;
  rc = GVS_pixel_data_decode(data, &length, stored.data(), tile_bytes, pixel_bytes, band->band_types, work.data(),
                             room, inflater);
  if (rc == 0)
    rc = GVS_pixel_data_decode(tile->data, &fresh_length, fresh.data(), tile_bytes, pixel_bytes, band->band_types,
                               work.data(), room, inflater);
  if (inflater) GVS_inflate_end(inflater);
  const int32_t cells = band->block_width * band->block_height;
  if (rc == 0) rc = mosaic_merge_tile(stored.data(), length, fresh.data(), &fresh_length, pixel_depth_of(*band), cells);
  if (rc != 0) return GVB_INVALID_PARAM_VALUE;
  // The stored tile must leave its key before the caller inserts the merged one under the same
  // band, level, row and column.
  if ((rc = DB_stream_save_conflict_tile(st->db, tile->band_id, 0, tile->row, tile->column)) != 0) return rc;
  out->placed.back().set_aside = 1;
  if ((rc = raster_tile_encode(band->band_types, pixel_bytes, fresh.data(), &fresh_length, work.data(), room)) != 0)
    return rc;
  // Merging can make the tile longer than the one received, so the encoded size is checked against
  // the receive buffer before the copy.
  if (fresh_length > capacity) return GVB_INVALID_PARAM_VALUE;
  std::memcpy(tile->data, fresh.data(), static_cast<size_t>(fresh_length));
  tile->data_length = fresh_length;
  return 0;
}

// Needs the bands as listed after the growth. It runs after the last tile and before the new
// pyramid is built, as the old pyramid must be out of the way by then.
int mosaic_finish(server_stream* st, const RASTERBAND* bands, int32_t band_count, raster_load_result* out) {
  server_handle* s = st->owner;
  if (band_count <= 0) return 0;
  int32_t old_column = 0, old_row = 0, first_column = 0, first_row = 0, across = 0, down = 0, unused = 0;
  band_tiles(out->old_bands[0], &old_column, &old_row, &unused, &unused);
  band_tiles(bands[0], &first_column, &first_row, &across, &down);
  raster_bitmap* mask = GVS_raster_bitmap_create(across, down, nullptr, 1, 0);
  if (!mask) return RASTER_BAD_MASK;
  const int32_t* e = out->tile_envelope;
  // The old mask is shifted to the new first tile: if the old grid began at column 0 and the grown
  // one begins at -2, old bits move two columns right.
  GVS_raster_bitmap_copy(mask, out->old_mask, old_column - first_column, old_row - first_row);
  GVS_raster_bitmap_set_range(mask, std::max(e[0] - first_column, 0), std::max(e[1] - first_row, 0),
                              std::min(e[2] - first_column, across - 1), std::min(e[3] - first_row, down - 1), 1);
  // A full mask is stored as none, the same convention that mosaic_prepare reads back.
  const bool full = GVS_raster_bitmap_is_full(mask) != 0;
  int rc = each_band(bands, band_count, [&](const RASTERBAND& b) {
    return DB_rasterband_set_bitmap_mask(s->instance, &b, full ? nullptr : mask);
  });
  GVS_raster_bitmap_destroy(mask, 1);
  return rc != 0 ? rc : set_pyramids_aside(s, out);
}

// Readies the stored bands for a new pyramid without touching level 0. A level of -1 is resolved
// from the first band and written back into attr, because pyramid_build later compares attr with
// the band flags.
int pyramid_rebuild_prepare(server_stream* st, RASTERATTR* attr, raster_load_result* out) {
  server_handle* s = st->owner;
  if (out->raster_id <= 0 || out->old_band_count <= 0) return kNoRaster;
  const RASTERBAND* old = out->old_bands;
  if (const int rc = stored_tiles_usable(old, out->old_band_count); rc != 0) return rc;
  if (attr->pyramid_level == -1) pyramid_max_level(old[0].band_width, old[0].band_height, &attr->pyramid_level);
  const bool indexed = std::any_of(old, old + out->old_band_count,
                                   [](const RASTERBAND& b) { return (b.band_flags & RASTER_BAND_HAS_COLORMAP) != 0; });
  if (indexed && attr->pyramid_level > 0 && attr->pyramid_interpolation != 1) {
    GVS_print_debug(stderr, "S_read_and_insert_raster: invalid interpolation method for indexed-color images.\n");
    return GVB_INVALID_PARAM_VALUE;
  }
  // check_attribute lets a rebuild through unchecked, so the ranges are tested here. Level 0 is
  // accepted: the old pyramid is set aside and no new one is built.
  if (attr->pyramid_level < 0 || attr->pyramid_interpolation < 0 || attr->pyramid_interpolation > 3)
    return GVB_INVALID_PARAM_VALUE;
  // Done before bands_altered is set: on failure this call brings the pyramids back itself, and
  // the undo has nothing left to do.
  if (const int rc = set_pyramids_aside(s, out); rc != 0) return rc;
  out->bands_altered = 1;
  return each_band(old, out->old_band_count, [&](const RASTERBAND& b) {
    RASTERBAND changed = b;
    changed.band_flags = pyramid_flags(b.band_flags, *attr);
    changed.stats = nullptr;
    return rasterband_alter(s, &changed, nullptr, 0);
  });
}

// Takes the steps back as tiles, pyramid, mask and band records. A failed step is reported and the
// next one still runs, so as much as possible returns to the old state.
void raster_rewrite_undo(server_stream* st, raster_load_result* out) {
  server_handle* s = st->owner;
  if (!out->bands_altered) return;
  int rc = 0;
  // Each tile the mosaic stored goes, the stored tile it was merged with comes back.
  for (const raster_tile_key& k : out->placed)
    if ((rc = DB_stream_restore_conflict_tile(st->db, k.band_id, 0, k.row, k.column, k.set_aside)) != 0) break;
  report(rc, "tiles not restored");
  if (out->pyramid_saved) {
    RASTERBAND* now = nullptr;
    int32_t count = 0;
    // The bands are read again because their flags now describe the new pyramid; old_bands still
    // describe the former one. The new levels must go before the old come back.
    rc = rasterband_get_list(s, out->rastercolumn_id, out->raster_id, &now, &count);
    if (rc == 0)
      rc = each_band(now, count, [&](const RASTERBAND& b) { return DB_rasterband_delete_pyramid(s->instance, &b, 1); });
    std::free(now);
    if (rc == 0)
      rc = each_band(out->old_bands, out->old_band_count,
                     [&](const RASTERBAND& b) { return DB_rasterband_restore_pyramid(s->instance, &b); });
    report(rc, "pyramid not restored");
  }
  if (out->mosaic && out->old_mask) {
    const raster_bitmap* mask = out->old_mask_stored ? out->old_mask : nullptr;
    rc = each_band(out->old_bands, out->old_band_count,
                   [&](const RASTERBAND& b) { return DB_rasterband_set_bitmap_mask(s->instance, &b, mask); });
    report(rc, "mask not restored");
  }
  rc = each_band(out->old_bands, out->old_band_count, [&](const RASTERBAND& b) {
    RASTERBAND before = b;
    before.stats = nullptr;
    return rasterband_alter(s, &before, nullptr, 0);
  });
  report(rc, "band not restored");
}

// The row is already written at this point, so a failure is reported and not returned.
void raster_rewrite_drop(server_stream* st, raster_load_result* out) {
  server_handle* s = st->owner;
  if (!out->bands_altered) return;
  const int rc = each_band(out->old_bands, out->old_band_count, [&](const RASTERBAND& b) {
    int status = 0;
    if (out->mosaic) status = DB_rasterband_delete_tiles(s->instance, &b, out->tile_envelope, out->overlap, 1);
    if (status == 0 && out->pyramid_saved) status = DB_rasterband_delete_pyramid(s->instance, &b, 0);
    return status;
  });
  report(rc, "superseded tiles not dropped");
}
