// GV_RASTERATTR: the raster attribute record. In write mode the setters fill it for the
// stream's raster writing; in read mode the getters derive the raster's description from its
// bands, fetched from the server on first need, and require every band to agree.
#include <cstdlib>
#include <cstring>

#include "raster/rast_records.h"

namespace {

using namespace gvb_raster;

int attr_ok(const GV_RASTERATTR* r) { return record_ok(r, kAttrTag, GVB_RASTERATTR_NOT_INITIALIZED); }

// Setters: the rules, the values (when checked first), write mode.
int writable(const GV_RASTERATTR* r, int values = 0) {
  // The record is checked first, since its mode may be read only if it is a live record. A bad
  // value is reported ahead of a wrong mode, so a zero width on a read-mode record gives the value
  // error.
  if (const int rc = attr_ok(r)) return rc;
  if (values != 0) return values;
  return r->write_mode ? 0 : GVB_OPERATION_NOT_ALLOWED;
}

// Getters: the rules, read mode with a connection, -65 for a null output.
int readable(const GV_RASTERATTR* r, bool outputs_ok) {
  if (const int rc = attr_ok(r)) return rc;
  // Write mode has to be refused before the bands are touched: GV_rasterattr_set_image_size sets
  // the band count without any band array behind it.
  if (r->write_mode || r->connection == nullptr) return GVB_OPERATION_NOT_ALLOWED;
  return outputs_ok ? 0 : GVB_INVALID_POINTER;
}

// The raster's bands, fetched when none are held.
int bands_ready(GV_RASTERATTR* r) {
  // A positive count is the mark that the list is held. A raster with no bands keeps count 0 and
  // is asked for again at each call.
  if (r->band_count > 0) return 0;
  // A temporary record on the stack is enough for the request, which needs just the tag and the
  // two ids.
  RASTER raster{};
  put_tag(&raster.tag, kRasterTag);
  raster.raster_id = r->raster_id;
  raster.rastercolumn_id = r->rascol_id;
  GV_RASBANDINFO** list = nullptr;
  int32_t count = 0;
  const int rc = GV_raster_get_bands(r->connection, &raster, &list, &count);
  if (rc != 0) return rc;
  // The record takes over the list here, and GV_rasterattr_free releases it.
  r->bands = list;
  r->band_count = count;
  return 0;
}

// A value every band must share: taken from the first band when the record does not know it
// yet, stored once all bands agree; -296 for mixed bands (nothing stored) or no bands.
template <typename Value, typename Of>
int derive(GV_RASTERATTR* r, Value* field, Value unknown, Of of) {
  // The bands are loaded even if the value is already known, so callers may read band_count after
  // any successful derive.
  if (const int rc = bands_ready(r)) return rc;
  // The marker must be a value that no band can properly have: 0 for sizes and pixel type, but -1
  // for compression and pyramid level, where 0 is a real value.
  if (!(*field == unknown)) return 0;
  if (r->band_count < 1) return GVB_OPERATION_NOT_ALLOWED;
  const Value first = of(r->bands[0]->band);
  for (int32_t i = 1; i < r->band_count; ++i)
    if (!(of(r->bands[i]->band) == first)) return GVB_OPERATION_NOT_ALLOWED;
  *field = first;
  return 0;
}

// An exact comparison with no tolerance: extents that differ in the last bit count as mixed bands.
bool same(const GV_ENVELOPE& a, const GV_ENVELOPE& b) {
  return a.minx == b.minx && a.miny == b.miny && a.maxx == b.maxx && a.maxy == b.maxy;
}

// The three values are grouped so that derive compares them in one step, and bands have to agree
// on all of them.
struct Pyramid {
  int32_t level, option, interpolation;
  bool operator==(const Pyramid&) const = default;
};
Pyramid pyramid_of(const RASTERBAND& b) {
  // Flags 0x00034002 give level 3, option 1 and interpolation 2. The unsigned cast keeps a set top
  // bit from spreading into the level.
  return {static_cast<int32_t>(static_cast<uint32_t>(b.band_flags) >> 16), b.band_flags & 0x4000 ? 1 : 0,
          b.band_flags & 0x7};
}

// Separate from derive because it has a third outcome: a first band with an empty extent is
// neither a value to store nor a disagreement.
int derive_extent(GV_RASTERATTR* r, GV_ENVELOPE* out) {
  if (const int rc = bands_ready(r)) return rc;
  if (extent_empty(r->extent)) {
    if (r->band_count < 1) return GVB_OPERATION_NOT_ALLOWED;
    const GV_ENVELOPE& first = r->bands[0]->band.extent;
    // The remaining bands are not compared in this case, and nothing is stored, so the next call
    // looks at the first band again.
    if (extent_empty(first)) {
      *out = first;
      return GVB_NO_COORDREF;
    }
    for (int32_t i = 1; i < r->band_count; ++i)
      if (!same(r->bands[i]->band.extent, first)) return GVB_OPERATION_NOT_ALLOWED;
    r->extent = first;
  }
  *out = r->extent;
  return 0;
}

int derive_origin(GV_RASTERATTR* r, double* x, double* y) {
  if (const int rc = bands_ready(r)) return rc;
  // (0, 0) stands for not yet known. A raster whose origin really is (0, 0) is simply worked out
  // again each time, with the same result.
  if (r->origin_x == 0.0 && r->origin_y == 0.0) {
    if (r->band_count < 1) return GVB_OPERATION_NOT_ALLOWED;
    double fx = 0, fy = 0;
    if (const int rc = band_tile_origin(r->bands[0]->band, &fx, &fy)) return rc;
    for (int32_t i = 1; i < r->band_count; ++i) {
      double bx = 0, by = 0;
      if (const int rc = band_tile_origin(r->bands[i]->band, &bx, &by)) return rc;
      if (bx != fx || by != fy) return GVB_OPERATION_NOT_ALLOWED;
    }
    // Stored after the loop, so an origin that some band contradicts does not stay in the record.
    r->origin_x = fx;
    r->origin_y = fy;
  }
  *x = r->origin_x;
  *y = r->origin_y;
  return 0;
}

// The outputs are written together or not at all. If the widths agree and the heights do not, the
// width stays stored in the record but the caller gets just the status.
int derive_size(GV_RASTERATTR* r, int32_t* width, int32_t* height) {
  int rc = derive(r, &r->image_width, 0, [](const RASTERBAND& b) { return b.band_width; });
  if (rc == 0) rc = derive(r, &r->image_height, 0, [](const RASTERBAND& b) { return b.band_height; });
  if (rc == 0) {
    *width = r->image_width;
    *height = r->image_height;
  }
  return rc;
}

// The pyramid walk of the image of a raster: its grid position against the tile origin, then
// halved per level. A raster one cell wide or high, or without a valid extent, starts at 0.
struct LevelGrid {
  // The image size in cells at level 0; next_level leaves it alone.
  int32_t w = 0, h = 0;
  GV_ENVELOPE extent{};
  double ox = 0, oy = 0, cx = 0, cy = 0;
  // dx and dy are the cells between the tile origin and the image's upper left corner. tw and th
  // are the image size with that margin included.
  int32_t dx = 0, dy = 0, tw = 0, th = 0;
};

int level_grid(GV_RASTERATTR* r, LevelGrid* g, bool extent_needed) {
  if (const int rc = derive_size(r, &g->w, &g->h)) return rc;
  int rc = derive_extent(r, &g->extent);
  // Sizes can be halved without coordinates, so the size query carries on with zero margins, while
  // the extent query passes the status up.
  if (rc == GVB_NO_COORDREF && !extent_needed) {
    g->tw = g->w;
    g->th = g->h;
    return 0;
  }
  if (rc == 0) rc = derive_origin(r, &g->ox, &g->oy);
  if (rc != 0) return rc;
  const GV_ENVELOPE& e = g->extent;
  // The extent runs between pixel centres, so there is one interval fewer than there are cells:
  // 101 columns from 0 to 1000 give 10. The test for more than one cell avoids dividing by zero.
  g->cx = g->w > 1 ? (e.maxx - e.minx) / (g->w - 1) : 0.0;
  g->cy = g->h > 1 ? (e.maxy - e.miny) / (g->h - 1) : 0.0;
  if (!(g->ox == e.minx && g->oy == e.maxy)) {
    // With origin 0, minx 50 and cells of 10, dx is 5. The cast drops any fraction, and a cell
    // size of 0 leaves the margin at 0.
    g->dx = g->cx > 0 ? static_cast<int32_t>((e.minx - g->ox) / g->cx) : 0;
    g->dy = g->cy > 0 ? static_cast<int32_t>((g->oy - e.maxy) / g->cy) : 0;
  }
  // The margin is added so that halving pairs cells as counted from the tile origin, not from the
  // image's own corner.
  g->tw = g->w + g->dx;
  g->th = g->h + g->dy;
  return 0;
}

// The far edge rounds up and the margin rounds down, so a cell that is partly covered stays in the
// image. Width 7 with margin 3 has tw 10; one step gives tw 5 and dx 1, so 4 cells remain.
void next_level(LevelGrid* g) {
  g->tw = (g->tw + 1) / 2;
  g->th = (g->th + 1) / 2;
  g->dx >>= 1;
  g->dy >>= 1;
}

}  // namespace

extern "C" {

int GV_rasterattr_create(GV_RASTERATTR** record, int32_t write_mode) {
  if (record == nullptr) return GVB_INVALID_POINTER;
  if (GVS_any_connections() != 0) return GVB_NOT_STARTED;
  auto* created = static_cast<GV_RASTERATTR*>(std::calloc(1, sizeof(GV_RASTERATTR)));
  auto* info = static_cast<GV_RASTERINFO*>(std::calloc(1, sizeof(GV_RASTERINFO)));
  // Both allocations are tested together. Freeing a null pointer does nothing, so one branch
  // covers either of them failing.
  if (created == nullptr || info == nullptr) {
    std::free(created);
    std::free(info);
    return GVB_CLIENT_NO_MEMORY;
  }
  put_tag(created->tag, kAttrTag);
  put_tag(&info->tag, kRasterTag);
  created->raster_info = info;
  created->write_mode = write_mode ? 1 : 0;
  if (!write_mode) {
    // calloc has left zeros, which serve derive as its unknown marks. These two fields need -1
    // instead, because 0 is a valid compression and a valid level.
    created->compression_type = -1;
    created->max_level = -1;
  }
  // An empty extent tells derive_extent that nothing is known yet; a zeroed rectangle might not
  // pass for empty.
  created->extent = empty_extent();
  *record = created;
  return 0;
}

void GV_rasterattr_free(GV_RASTERATTR* record) {
  if (record == nullptr) return;
  // The tag is changed before anything is released, so the record no longer carries the live tag
  // that attr_ok looks for.
  put_tag(record->tag, kAttrFreed);
  GV_rasterinfo_free(record->raster_info);
  GV_rasterband_free_info_list(record->band_count, record->bands);
  // The length says whether a block is held. GV_rasterattr_set_colormap therefore resets pointer
  // and length together.
  if (record->colormap_length > 0) std::free(record->colormap);
  std::free(record);
}

int GV_rasterattr_set_image_size(GV_RASTERATTR* record, int32_t width, int32_t height, int32_t bands) {
  const bool ok = width >= 1 && height >= 1 && bands >= 1;
  if (const int rc = writable(record, ok ? 0 : GVB_INVALID_PARAM_VALUE)) return rc;
  record->image_width = width;
  record->image_height = height;
  record->band_count = bands;
  return 0;
}

int GV_rasterattr_set_tile_size(GV_RASTERATTR* record, int32_t width, int32_t height) {
  if (const int rc = writable(record, width >= 1 && height >= 1 ? 0 : GVB_INVALID_PARAM_VALUE)) return rc;
  record->tile_width = width;
  record->tile_height = height;
  return 0;
}

int GV_rasterattr_set_pixel_type(GV_RASTERATTR* record, int32_t type) {
  if (const int rc = writable(record, pixel_type_known(type) ? 0 : GVB_INVALID_PARAM_VALUE)) return rc;
  record->pixel_type = type;
  return 0;
}

int GV_rasterattr_set_compression_type(GV_RASTERATTR* record, int32_t type) {
  if (const int rc = writable(record)) return rc;
  record->compression_type = type;
  return 0;
}

int GV_rasterattr_set_callback(GV_RASTERATTR* record, GV_RASTER_TILE_CALLBACK callback, void* data) {
  if (const int rc = writable(record)) return rc;
  record->callback = callback;
  record->callback_data = data;
  return 0;
}

int GV_rasterattr_set_extent(GV_RASTERATTR* record, const GV_ENVELOPE* extent) {
  if (const int rc = writable(record)) return rc;
  if (extent == nullptr) return GVB_INVALID_POINTER;
  record->extent = *extent;
  return 0;
}

int GV_rasterattr_set_mosaic_mode(GV_RASTERATTR* record, int32_t mode) {
  if (const int rc = writable(record)) return rc;
  record->mosaic_mode = mode;
  return 0;
}

int GV_rasterattr_set_mask_mode(GV_RASTERATTR* record, int32_t mode) {
  if (const int rc = writable(record)) return rc;
  record->mask_mode = mode;
  return 0;
}

int GV_rasterattr_set_pyramid_info(GV_RASTERATTR* record, int32_t level, int32_t option, int32_t interpolation) {
  // A level other than 0 needs an interpolation and level 0 must have none. (2, 0, 1) passes, (0,
  // 0, 1) and (1, 1, 1) do not.
  const bool ok = level >= -1 && !(level != 0 && interpolation == 0) && !(level == 0 && interpolation != 0) &&
                  !(level == 1 && option != 0);
  if (const int rc = writable(record, ok ? 0 : GVB_INVALID_PARAM_VALUE)) return rc;
  record->max_level = level;
  record->pyramid_option = option;
  record->interpolation = interpolation;
  // Marks an explicit request. Without it, (0, 0, 0) could not be told from a new write-mode
  // record whose fields are still zero.
  record->pyramid_set = 1;
  return 0;
}

int GV_rasterattr_set_delete_area(GV_RASTERATTR* record, const GV_ENVELOPE* area) {
  if (const int rc = attr_ok(record)) return rc;
  // Tested before the mode, so a null area on a read-mode record reports the pointer.
  // GV_rasterattr_set_extent tests in the other order.
  if (area == nullptr) return GVB_INVALID_POINTER;
  if (const int rc = writable(record)) return rc;
  record->delete_area = 1;
  record->extent = *area;
  return 0;
}

int GV_rasterattr_set_colormap(GV_RASTERATTR* record, int32_t kind, int32_t value_width, int32_t color_count,
                               const void* entries) {
  if (const int rc = attr_ok(record)) return rc;
  // Kind 0 is refused separately; a negative size from colormap_bytes marks a combination of kind,
  // width and count that cannot be used.
  if (kind == 0 || colormap_bytes(kind, value_width, color_count) < 0) return GVB_INVALID_PARAM_VALUE;
  if (entries == nullptr) return GVB_INVALID_POINTER;
  // The old map goes before the new one is built, so a failed serialization leaves the record
  // without a colormap. Clearing both fields keeps GV_rasterattr_free from releasing the old block
  // again.
  if (record->colormap_length > 0) std::free(record->colormap);
  record->colormap = nullptr;
  record->colormap_length = 0;
  // The cast is needed because the struct's pointer is not const.
  rasterband_colormap map{kind, value_width, color_count, const_cast<void*>(entries)};
  unsigned char* block = nullptr;
  int32_t length = 0;
  const int rc = GVS_rasterband_colormap_serialize(&map, &block, &length);
  if (rc != 0) return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : rc;
  record->colormap = block;
  record->colormap_length = length;
  return 0;
}

int GV_rasterattr_get_raster_info(GV_RASTERATTR* record, GV_RASTERINFO** info) {
  if (const int rc = readable(record, info != nullptr)) return rc;
  if (!record->raster_info_fetched) {
    const int rc = GV_raster_get_info_by_id(record->connection, record->rascol_id, record->raster_id,
                                            record->raster_info);
    if (rc != 0) return rc;
    // Set after a successful request, so a failed one is tried again at the next call.
    record->raster_info_fetched = 1;
  }
  *info = record->raster_info;
  return 0;
}

int GV_rasterattr_get_image_size(GV_RASTERATTR* record, int32_t* width, int32_t* height, int32_t* bands) {
  if (const int rc = readable(record, width && height && bands)) return rc;
  const int rc = derive_size(record, width, height);
  if (rc == 0) *bands = record->band_count;
  return rc;
}

int GV_rasterattr_get_tile_size(GV_RASTERATTR* record, int32_t* width, int32_t* height) {
  if (const int rc = readable(record, width && height)) return rc;
  int rc = derive(record, &record->tile_width, 0, [](const RASTERBAND& b) { return b.block_width; });
  if (rc == 0) rc = derive(record, &record->tile_height, 0, [](const RASTERBAND& b) { return b.block_height; });
  if (rc == 0) {
    *width = record->tile_width;
    *height = record->tile_height;
  }
  return rc;
}

int GV_rasterattr_get_pixel_type(GV_RASTERATTR* record, int32_t* type) {
  if (const int rc = readable(record, type != nullptr)) return rc;
  // The type is in the upper 16 bits of the word: 0x00400000 gives 64, the unsigned 8-bit code.
  const int rc = derive(record, &record->pixel_type, 0,
                        [](const RASTERBAND& b) { return static_cast<int32_t>(static_cast<uint32_t>(b.band_types) >> 16); });
  if (rc == 0) *type = record->pixel_type;
  return rc;
}

int GV_rasterattr_get_compression_type(GV_RASTERATTR* record, int32_t* type) {
  if (const int rc = readable(record, type != nullptr)) return rc;
  // Six bits starting at bit 10: a word with 0x0400 set there gives 1.
  const int rc = derive(record, &record->compression_type, -1,
                        [](const RASTERBAND& b) { return (b.band_types >> 10) & 0x3F; });
  if (rc != 0) return rc;
  // derive has stored the shared code by now, so this test has to run at each call, not just when
  // the value is first derived.
  if (record->compression_type != 0 && record->compression_type != 1) return GVB_INVALID_COMPRESSION;
  *type = record->compression_type;
  return 0;
}

int GV_rasterattr_get_extent(GV_RASTERATTR* record, GV_ENVELOPE* extent) {
  if (const int rc = readable(record, extent != nullptr)) return rc;
  return derive_extent(record, extent);
}

int GV_rasterattr_get_tile_origin(GV_RASTERATTR* record, double* x, double* y) {
  if (const int rc = readable(record, x && y)) return rc;
  return derive_origin(record, x, y);
}

int GV_rasterattr_get_pyramid_info(GV_RASTERATTR* record, int32_t* level, int32_t* option, int32_t* interpolation) {
  if (const int rc = readable(record, level && option && interpolation)) return rc;
  Pyramid known{record->max_level, record->pyramid_option, record->interpolation};
  // The unknown value copies the record's own option and interpolation, so the comparison depends
  // on the level alone: -1 means derive, anything else is already known. The work is done on a
  // local copy and written back after success.
  const int rc = derive(record, &known, Pyramid{-1, record->pyramid_option, record->interpolation}, pyramid_of);
  if (rc != 0) return rc;
  record->max_level = known.level;
  record->pyramid_option = known.option;
  record->interpolation = known.interpolation;
  *level = known.level;
  *option = known.option;
  *interpolation = known.interpolation;
  return 0;
}

int GV_rasterattr_get_max_level(GV_RASTERATTR* record, int32_t* level, int32_t* option) {
  if (const int rc = readable(record, level && option)) return rc;
  // Gives the pyramid getter the non-null output it insists on; the value is dropped.
  int32_t interpolation = 0;
  return GV_rasterattr_get_pyramid_info(record, level, option, &interpolation);
}

int GV_rasterattr_get_rascol_id(const GV_RASTERATTR* record, int32_t* id) {
  if (const int rc = readable(record, id != nullptr)) return rc;
  *id = record->rascol_id;
  return 0;
}

int GV_rasterattr_get_raster_id(const GV_RASTERATTR* record, int32_t* id) {
  if (const int rc = readable(record, id != nullptr)) return rc;
  *id = record->raster_id;
  return 0;
}

int GV_rasterattr_get_num_bands(GV_RASTERATTR* record, int32_t* count) {
  if (const int rc = readable(record, count != nullptr)) return rc;
  const int rc = bands_ready(record);
  if (rc == 0) *count = record->band_count;
  return rc;
}

int GV_rasterattr_get_rasterband_info(GV_RASTERATTR* record, GV_RASBANDINFO** band, int32_t index) {
  if (const int rc = readable(record, band != nullptr)) return rc;
  if (const int rc = bands_ready(record)) return rc;
  // The range can be tested only after the bands are loaded, since the count is not known before.
  // With 3 bands, 1 to 3 are valid.
  if (index < 1 || index > record->band_count) return GVB_INVALID_PARAM_VALUE;
  *band = record->bands[index - 1];
  return 0;
}

int GV_rasterattr_get_rasterband_info_list(GV_RASTERATTR* record, GV_RASBANDINFO*** list, int32_t* count) {
  if (const int rc = readable(record, list && count)) return rc;
  const int rc = bands_ready(record);
  if (rc == 0) {
    *list = record->bands;
    *count = record->band_count;
  }
  return rc;
}

int GV_rasterattr_get_image_size_by_level(GV_RASTERATTR* record, int32_t* width, int32_t* height,
                                          int32_t* column_offset, int32_t* row_offset, int32_t* bands,
                                          int32_t level) {
  // Here and in the extent call, outputs and level are tested before the record, so a null output
  // is reported even for a bad record.
  if (!width || !height || !column_offset || !row_offset || !bands) return GVB_INVALID_POINTER;
  if (level < 0) return GVB_INVALID_PARAM_VALUE;
  if (const int rc = readable(record, true)) return rc;
  LevelGrid g;
  if (const int rc = level_grid(record, &g, false)) return rc;
  // A width of 7 with margin 3 becomes 4 cells at offset 1 on level 1, then 3 cells at offset 0 on
  // level 2, where tw is 3.
  for (int32_t l = 1; l <= level; ++l) next_level(&g);
  *width = g.tw - g.dx;
  *height = g.th - g.dy;
  *column_offset = g.dx;
  *row_offset = g.dy;
  *bands = record->band_count;
  return 0;
}

int GV_rasterattr_get_extent_by_level(GV_RASTERATTR* record, GV_ENVELOPE* extent, double* x_offset,
                                      double* y_offset, int32_t level) {
  if (!extent || !x_offset || !y_offset) return GVB_INVALID_POINTER;
  if (level < 0) return GVB_INVALID_PARAM_VALUE;
  if (const int rc = readable(record, true)) return rc;
  LevelGrid g;
  if (const int rc = level_grid(record, &g, true)) return rc;
  double minx = g.extent.minx, maxy = g.extent.maxy;
  for (int32_t l = 1; l <= level; ++l) {
    next_level(&g);
    // The half steps use the cell size of the level being left, so the doubling must come last.
    // With cells of 10, the x origin moves by 5 and then by 10: 15 after two levels, the centre of
    // the first four level 0 cells.
    g.ox += g.cx / 2;
    g.oy -= g.cy / 2;
    minx += g.cx / 2;
    maxy += g.cy / 2;
    g.cx *= 2;
    g.cy *= 2;
  }
  extent->minx = minx;
  extent->maxy = maxy;
  // One interval fewer than the number of cells, as in level_grid: 4 cells of 20 put maxx 60 to
  // the right of minx.
  extent->maxx = minx + (g.tw - g.dx - 1) * g.cx;
  extent->miny = maxy - (g.th - g.dy - 1) * g.cy;
  *x_offset = minx - g.ox;
  *y_offset = maxy - g.oy;
  return 0;
}

}  // extern "C"
