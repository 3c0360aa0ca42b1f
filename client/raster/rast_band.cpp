// GV_RASBANDINFO: the band record and its accessor family. Statistics and colour map of a band
// received from a server are fetched on first use over the connection it remembers.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "raster/rast_records.h"

namespace gvb_raster {

// A time of zero or less comes back as an all-zero GV_DATE, because the output is cleared before
// the early return.
void local_time(int32_t seconds, GV_DATE* out) {
  std::memset(out, 0, sizeof *out);
  if (seconds <= 0) return;
  const time_t value = static_cast<time_t>(seconds);
  GVS_localtime(&value, out);
}

// Size of a colour map in bytes: colours times channels (4 for RGBA, otherwise 3) times 2 when
// value_width is 1, otherwise 1. An RGBA map of 256 colours with value_width 1 takes 256 * 4 * 2 =
// 2048 bytes. Fewer than one colour, or a size above GVB_RASTER_AUX_MAX, gives -1, which callers
// must test before allocating.
int64_t colormap_bytes(int32_t kind, int32_t value_width, int32_t colors) {
  const int64_t bytes = int64_t{colors} * (kind == GVS_COLORMAP_RGBA ? 4 : 3) * (value_width == 1 ? 2 : 1);
  return colors < 1 || bytes > GVB_RASTER_AUX_MAX ? -1 : bytes;
}

bool pixel_type_known(int32_t code) {
  switch (code) {
    case 8: case 32: case 64: case 65: case 128: case 129: case 256: case 257: case 258: case 512:
      return true;
    default:
      return false;
  }
}

// Works on uninitialised memory, such as the malloc block in GV_rasbandinfo_create. It frees
// nothing, so a record that already holds statistics or a colour map must go through
// release_band_parts first.
void init_band(GV_RASBANDINFO* band) {
  std::memset(band, 0, sizeof *band);
  put_tag(&band->band.tag, kBandTag);
  band->band.extent = empty_extent();
}

void release_band_parts(RASTERBAND* band) {
  GVS_rasterband_stats_free(band->stats);
  GVS_rasterband_colormap_free(band->colormap);
  band->stats = nullptr;
  band->colormap = nullptr;
}

namespace {

// The tile-grid position of the band's first pixel along one axis: 0 where the cell size or
// the tile size gives no grid (a band one pixel wide or high, a zero extent, no tile size).
int32_t grid_offset(double distance, double cell, int32_t tile) {
  // Writing the test as !(cell > 0) also turns away NaN, which compares false with everything.
  if (tile < 1 || !(cell > 0) || !std::isfinite(cell)) return 0;
  const double steps = std::trunc(distance / cell);
  // The bound keeps the cast below within int64_t; converting a double beyond that range is
  // undefined.
  if (!std::isfinite(steps) || std::fabs(steps) > 1e15) return 0;
  int64_t i = static_cast<int64_t>(steps) % tile;
  // The remainder takes the sign of steps, so a band that starts before the grid origin is shifted
  // into 0..tile-1: -10 steps with tiles of 128 give -10, then 118.
  if (i < 0) i += tile;
  return static_cast<int32_t>(i);
}

}  // namespace

// Finds the corner of the tile that holds the band's first pixel by stepping back from the
// extent's corner by that pixel's offset within its tile. With minx 100, maxx 109, a width of 10,
// a block origin of 0 and blocks 8 wide, the cell is 9 / 9 = 1, the offset 100 % 8 = 4 and x = 96.
// An empty extent leaves the outputs alone.
int band_tile_origin(const RASTERBAND& b, double* x, double* y) {
  const GV_ENVELOPE& e = b.extent;
  if (extent_empty(e)) return GVB_NO_COORDREF;
  // Dividing by the width minus one treats the extent as running from the first pixel's position
  // to the last one's. A band one pixel wide has no such distance; its cell of 0 makes grid_offset
  // return 0.
  const double cx = b.band_width > 1 ? (e.maxx - e.minx) / (b.band_width - 1) : 0.0;
  const double cy = b.band_height > 1 ? (e.maxy - e.miny) / (b.band_height - 1) : 0.0;
  const int32_t i = grid_offset(e.minx - b.block_origin_x, cx, b.block_width);
  // Rows count downwards while y grows upwards, hence the negated distance here and the plus sign
  // when y is computed. A maxy of 200 under an origin of 300, with cells of 1 and blocks 8 high,
  // gives 100 % 8 = 4 and y = 204.
  const int32_t j = grid_offset(-(e.maxy - b.block_origin_y), cy, b.block_height);
  *x = e.minx - i * cx;
  *y = e.maxy + j * cy;
  return 0;
}

}  // namespace gvb_raster

namespace {

using namespace gvb_raster;

int band_ok(const GV_RASBANDINFO* record) { return record_ok(record, kBandTag, GVS_INVALID_RASTERBAND); }

// A getter: the rules, -65 for a null output, then get().
template <typename Get>
int get(const GV_RASBANDINFO* record, const void* out, Get get_value) {
  // get_value runs after both tests, so the lambdas can dereference the record and the output
  // freely. A getter with two outputs passes null for out when either is missing, and then writes
  // neither.
  if (const int rc = band_ok(record)) return rc;
  if (out == nullptr) return GVB_INVALID_POINTER;
  get_value();
  return 0;
}

// A setter: the rules, -66 when the values are refused, then set().
template <typename Set>
int set(GV_RASBANDINFO* record, bool values_ok, Set set_value) {
  if (const int rc = band_ok(record)) return rc;
  if (!values_ok) return GVB_INVALID_PARAM_VALUE;
  set_value();
  return 0;
}

constexpr int32_t kLevelShift = 16;
constexpr int32_t kCompressionShift = 10;
// Bits 10 to 15 of band_types, mask 0xFC00, directly below the pixel type in bits 16 to 31.
constexpr int32_t kCompressionBits = 0x3F << kCompressionShift;
constexpr int32_t kPyramidOption = 0x4000;

int32_t pixel_type_of(const RASTERBAND& b) { return static_cast<int32_t>(static_cast<uint32_t>(b.band_types) >> 16); }

// The statistics getters' common steps: outputs, a connection, the flag, the fetch.
int stats_ready(GV_RASBANDINFO* record, bool outputs_ok) {
  if (const int rc = band_ok(record)) return rc;
  if (!outputs_ok) return GVB_INVALID_POINTER;
  if (record->connection == nullptr) return GVB_OPERATION_NOT_ALLOWED;
  if (!(record->band.band_flags & GVS_BAND_HAS_STATS)) return GVB_NO_RASTER_STATS;
  // Statistics already in the record are used as they are, and a null pointer leads to a fetch.
  // That is why the statistics getters take a non-const record and may return an error from the
  // fetch.
  return record->band.stats ? 0 : fetch_band_stats(record);
}

template <typename Field>
int stats_value(GV_RASBANDINFO* record, double* out, Field field) {
  const int rc = stats_ready(record, out != nullptr);
  if (rc == 0) *out = field(*record->band.stats);
  return rc;
}

}  // namespace

extern "C" {

int GV_rasbandinfo_create(GV_RASBANDINFO** record) {
  if (record == nullptr) return GVB_INVALID_POINTER;
  if (GVS_any_connections() != 0) return GVB_NOT_STARTED;
  auto* created = static_cast<GV_RASBANDINFO*>(std::malloc(sizeof(GV_RASBANDINFO)));
  if (created == nullptr) return GVB_CLIENT_NO_MEMORY;
  init_band(created);
  *record = created;
  return 0;
}

// Releases the record with the statistics and colour map it owns. The connection is merely
// remembered and is not closed here.
void GV_rasbandinfo_free(GV_RASBANDINFO* record) {
  if (record == nullptr) return;
  put_tag(&record->band.tag, kBandFreed);
  release_band_parts(&record->band);
  std::free(record);
}

// The target gets no share of the source's statistics or colour map; its own go.
int GV_rasbandinfo_duplicate(const GV_RASBANDINFO* source, GV_RASBANDINFO* target) {
  if (const int rc = band_ok(source)) return rc;
  if (!has_tag(target, kBandTag)) return GVS_INVALID_RASTERBAND;
  // Without this exit, a record copied onto itself would lose its statistics and colour map in the
  // next step.
  if (source == target) return 0;
  release_band_parts(&target->band);
  *target = *source;
  // The struct copy has just brought over the source's pointers; keeping them would have both
  // records free the same memory. Flags and connection stay copied, so the target still reports
  // its statistics or colour map and its getters fetch them anew.
  target->band.stats = nullptr;
  target->band.colormap = nullptr;
  return 0;
}

int GV_rasbandinfo_get_id(const GV_RASBANDINFO* record, int32_t* id) {
  return get(record, id, [&] { *id = record->band.rasterband_id; });
}

int GV_rasbandinfo_get_pixel_type(const GV_RASBANDINFO* record, int32_t* type) {
  return get(record, type, [&] { *type = pixel_type_of(record->band); });
}

int GV_rasbandinfo_set_pixel_type(GV_RASBANDINFO* record, int32_t type) {
  // Replaces the upper 16 bits of band_types and keeps the lower ones, where the compression code
  // lives. Type 64 becomes 0x00400000 in the word.
  return set(record, pixel_type_known(type), [&] {
    record->band.band_types = static_cast<int32_t>((static_cast<uint32_t>(type) << 16) |
                                                   (static_cast<uint32_t>(record->band.band_types) & 0xFFFF));
  });
}

int GV_rasbandinfo_get_compression_type(const GV_RASBANDINFO* record, int32_t* type) {
  if (const int rc = band_ok(record)) return rc;
  if (type == nullptr) return GVB_INVALID_POINTER;
  const int32_t code = (record->band.band_types & kCompressionBits) >> kCompressionShift;
  if (code != 0 && code != 1) return GVB_INVALID_COMPRESSION;
  *type = code;
  return 0;
}

// Only the codes the tile coder knows are stored: any other would also spill into the pixel type.
int GV_rasbandinfo_set_compression_type(GV_RASBANDINFO* record, int32_t type) {
  if (const int rc = band_ok(record)) return rc;
  if (type != 0 && type != 1) return GVB_INVALID_COMPRESSION;
  record->band.band_types = (record->band.band_types & ~kCompressionBits) | (type << kCompressionShift);
  return 0;
}

int GV_rasbandinfo_get_tile_size(const GV_RASBANDINFO* record, int32_t* width, int32_t* height) {
  return get(record, width && height ? width : nullptr, [&] {
    *width = record->band.block_width;
    *height = record->band.block_height;
  });
}

int GV_rasbandinfo_set_tile_size(GV_RASBANDINFO* record, int32_t width, int32_t height) {
  return set(record, width >= 1 && height >= 1, [&] {
    record->band.block_width = width;
    record->band.block_height = height;
  });
}

int GV_rasbandinfo_get_band_size(const GV_RASBANDINFO* record, int32_t* width, int32_t* height) {
  return get(record, width && height ? width : nullptr, [&] {
    *width = record->band.band_width;
    *height = record->band.band_height;
  });
}

int GV_rasbandinfo_set_band_size(GV_RASBANDINFO* record, int32_t width, int32_t height) {
  return set(record, width >= 1 && height >= 1, [&] {
    record->band.band_width = width;
    record->band.band_height = height;
  });
}

int GV_rasbandinfo_get_extent(const GV_RASBANDINFO* record, GV_ENVELOPE* extent) {
  return get(record, extent, [&] { *extent = record->band.extent; });
}

int GV_rasbandinfo_set_extent(GV_RASBANDINFO* record, const GV_ENVELOPE* extent) {
  if (const int rc = band_ok(record)) return rc;
  if (extent == nullptr) return GVB_INVALID_POINTER;
  record->band.extent = *extent;
  return 0;
}

int GV_rasbandinfo_get_tile_origin(const GV_RASBANDINFO* record, double* x, double* y) {
  if (const int rc = band_ok(record)) return rc;
  if (x == nullptr || y == nullptr) return GVB_INVALID_POINTER;
  return band_tile_origin(record->band, x, y);
}

int GV_rasbandinfo_get_rascol_id(const GV_RASBANDINFO* record, int32_t* id) {
  return get(record, id, [&] { *id = record->band.rastercolumn_id; });
}

int GV_rasbandinfo_set_rascol_id(GV_RASBANDINFO* record, int32_t id) {
  return set(record, id >= 1, [&] { record->band.rastercolumn_id = id; });
}

int GV_rasbandinfo_get_band_number(const GV_RASBANDINFO* record, int32_t* number) {
  return get(record, number, [&] { *number = record->band.band_number; });
}

int GV_rasbandinfo_set_band_number(GV_RASBANDINFO* record, int32_t number) {
  return set(record, number >= 1, [&] { record->band.band_number = number; });
}

int GV_rasbandinfo_get_raster_id(const GV_RASBANDINFO* record, int32_t* id) {
  const int rc = get(record, id, [&] { *id = record->band.raster_id; });
  // A raster id of 0 is written to the output and still reported as GVB_RASTER_NOT_IN_RASTER. rc
  // is tested first because id may be null when the getter failed.
  return rc == 0 && *id == 0 ? GVB_RASTER_NOT_IN_RASTER : rc;
}

int GV_rasbandinfo_get_time(const GV_RASBANDINFO* record, int32_t kind, GV_DATE* time) {
  if (const int rc = band_ok(record)) return rc;
  if (time == nullptr) return GVB_INVALID_POINTER;
  // Cleared before kind is checked, so a refused kind also leaves a zeroed date instead of stale
  // contents.
  std::memset(time, 0, sizeof *time);
  if (kind != 1 && kind != 2) return GVB_INVALID_PARAM_VALUE;
  local_time(kind == 1 ? record->band.creation_date : record->band.last_modified, time);
  return 0;
}

int GV_rasbandinfo_get_max_level(const GV_RASBANDINFO* record, int32_t* level, int32_t* option) {
  return get(record, level && option ? level : nullptr, [&] {
    *level = static_cast<int32_t>(static_cast<uint32_t>(record->band.band_flags) >> kLevelShift);
    *option = record->band.band_flags & kPyramidOption ? 1 : 0;
  });
}

int GV_rasbandinfo_set_max_level(GV_RASBANDINFO* record, int32_t level, int32_t option) {
  // The range is what the upper 16 bits can hold. Level 3 with the option on sets 0x00034000, and
  // the other low bits of band_flags carry over unchanged.
  return set(record, level >= 0 && level <= 65535, [&] {
    uint32_t flags = static_cast<uint32_t>(record->band.band_flags) & 0xFFFF;
    flags |= static_cast<uint32_t>(level) << kLevelShift;
    if (option) flags |= kPyramidOption;
    else flags &= ~static_cast<uint32_t>(kPyramidOption);
    record->band.band_flags = static_cast<int32_t>(flags);
  });
}

int GV_rasbandinfo_get_band_name(const GV_RASBANDINFO* record, char* name) {
  return get(record, name, [&] {
    // The whole field is copied whatever the name's length, so the caller's buffer must be at
    // least as large as band_name. The last byte is then zeroed in case the field is full.
    std::memcpy(name, record->band.band_name, sizeof record->band.band_name);
    name[sizeof record->band.band_name - 1] = '\0';
  });
}

int GV_rasbandinfo_set_band_name(GV_RASBANDINFO* record, const char* name) {
  if (const int rc = band_ok(record)) return rc;
  if (name == nullptr) return GVB_INVALID_POINTER;
  const size_t length = std::strlen(name);
  // The length must stay below the field's size to leave room for the terminator, which the memset
  // supplies while clearing the tail of a longer old name.
  if (length == 0 || length >= sizeof record->band.band_name) return GVB_INVALID_PARAM_VALUE;
  std::memset(record->band.band_name, 0, sizeof record->band.band_name);
  std::memcpy(record->band.band_name, name, length);
  return 0;
}

int GV_rasbandinfo_get_stats_min(GV_RASBANDINFO* record, double* value) {
  return stats_value(record, value, [](const rasterband_stats& s) { return s.min; });
}
int GV_rasbandinfo_get_stats_max(GV_RASBANDINFO* record, double* value) {
  return stats_value(record, value, [](const rasterband_stats& s) { return s.max; });
}
int GV_rasbandinfo_get_stats_mean(GV_RASBANDINFO* record, double* value) {
  return stats_value(record, value, [](const rasterband_stats& s) { return s.mean; });
}
int GV_rasbandinfo_get_stats_stddev(GV_RASBANDINFO* record, double* value) {
  return stats_value(record, value, [](const rasterband_stats& s) { return s.stddev; });
}

// Hands back copies in a single block: the bin counts first, then the boundaries, of which there
// is one fewer. Five bins take 2 * 5 - 1 = 9 doubles, with counts at 0 to 4 and boundaries at 5 to
// 8. With one bin or none the call succeeds and both pointers are null.
int GV_rasbandinfo_get_stats_histogram(GV_RASBANDINFO* record, int32_t* bin_function, int32_t* bin_count,
                                       double** boundaries, double** histogram) {
  const int rc = stats_ready(record, bin_function && bin_count && boundaries && histogram);
  if (rc != 0) return rc;
  const rasterband_stats& s = *record->band.stats;
  *bin_function = s.histogram_kind;
  *bin_count = s.num_bins;
  *boundaries = nullptr;
  *histogram = nullptr;
  if (s.num_bins <= 1) return 0;
  const size_t count = static_cast<size_t>(s.num_bins);
  auto* block = static_cast<double*>(std::calloc(2 * count - 1, sizeof(double)));
  if (block == nullptr) return GVB_CLIENT_NO_MEMORY;
  // calloc has zeroed the block, so missing counts read as zeros, whereas missing boundaries leave
  // that pointer null.
  if (s.bin_counts) std::memcpy(block, s.bin_counts, count * sizeof(double));
  if (s.bin_breaks) {
    std::memcpy(block + count, s.bin_breaks, (count - 1) * sizeof(double));
    *boundaries = block + count;
  }
  *histogram = block;
  return 0;
}

// The boundaries pointer is ignored because it points into the histogram's block, which is freed
// once through its start.
void GV_rasbandinfo_free_stats_histogram(double*, double* histogram) { std::free(histogram); }

int GV_rasbandinfo_has_stats(const GV_RASBANDINFO* record) {
  return band_ok(record) == 0 && (record->band.band_flags & GVS_BAND_HAS_STATS) ? 1 : 0;
}

int GV_rasbandinfo_set_bin_function(GV_RASBANDINFO* record, int32_t bin_function, int32_t bin_count,
                                    const double* boundaries) {
  if (const int rc = band_ok(record)) return rc;
  RASTERBAND& b = record->band;
  if (bin_function == GV_BIN_FUNCTION_NONE) {
    b.band_flags &= ~GVS_BAND_HAS_STATS;
    b.loaded_mask |= GVS_BAND_STATS_CHANGED;
    return 0;
  }
  // Automatic and direct binning take no count and no boundaries. Explicit binning needs at least
  // two bins and their boundaries, while the other functions need the count alone.
  bool ok;
  if (bin_function == GV_BIN_FUNCTION_AUTO || bin_function == GV_BIN_FUNCTION_DIRECT)
    ok = bin_count == 0 && boundaries == nullptr;
  else if (bin_function == GV_BIN_FUNCTION_EXPLICIT)
    ok = bin_count > 1 && boundaries != nullptr;
  else
    ok = bin_count > 1 && boundaries == nullptr;
  // The boundaries travel as doubles in one request: their count stays within an auxiliary object.
  if (!ok || int64_t{bin_count} * 2 * sizeof(double) > GVB_RASTER_AUX_MAX) return GVB_INVALID_PARAM_VALUE;
  if (b.stats == nullptr) {
    b.stats = static_cast<rasterband_stats*>(std::calloc(1, sizeof(rasterband_stats)));
    if (b.stats == nullptr) return GVB_CLIENT_NO_MEMORY;
  }
  rasterband_stats& s = *b.stats;
  if (bin_function == GV_BIN_FUNCTION_EXPLICIT) {
    // Bins are separated by one boundary fewer than their number: 5 bins read 4 doubles from the
    // caller's array.
    const size_t bytes = static_cast<size_t>(bin_count - 1) * sizeof(double);
    // The result goes to a local first: if realloc fails, s.bin_breaks still owns the old block,
    // and the flag and bin count are as they were.
    auto* breaks = static_cast<double*>(std::realloc(s.bin_breaks, bytes));
    if (breaks == nullptr) return GVB_CLIENT_NO_MEMORY;
    std::memcpy(breaks, boundaries, bytes);
    s.bin_breaks = breaks;
  } else {
    std::free(s.bin_breaks);
    s.bin_breaks = nullptr;
  }
  // A histogram of another bin count no longer describes the bins.
  if (s.num_bins != bin_count) {
    std::free(s.bin_counts);
    s.bin_counts = nullptr;
  }
  b.band_flags |= GVS_BAND_HAS_STATS;
  s.histogram_kind = bin_function;
  s.num_bins = bin_count;
  b.loaded_mask |= GVS_BAND_STATS_CHANGED;
  return 0;
}

int GV_rasbandinfo_set_colormap(GV_RASBANDINFO* record, int32_t kind, int32_t value_width, int32_t color_count,
                                const void* entries) {
  if (const int rc = band_ok(record)) return rc;
  RASTERBAND& b = record->band;
  // Kind 0 removes the colour map by its flag; the entries stay allocated until they are replaced
  // or the band's parts are released.
  if (kind == 0) {
    b.band_flags &= ~GVS_BAND_HAS_COLORMAP;
    b.loaded_mask |= GVS_BAND_COLORMAP_CHANGED;
    return 0;
  }
  const int64_t bytes = colormap_bytes(kind, value_width, color_count);
  if (bytes < 0) return GVB_INVALID_PARAM_VALUE;
  if (entries == nullptr) return GVB_INVALID_POINTER;
  if (b.colormap == nullptr) {
    b.colormap = static_cast<rasterband_colormap*>(std::calloc(1, sizeof(rasterband_colormap)));
    if (b.colormap == nullptr) return GVB_CLIENT_NO_MEMORY;
  }
  // The steps that can fail come before the fields change, so after a failed realloc the old
  // entries still match the stored type, width and count.
  void* copy = std::realloc(b.colormap->entries, static_cast<size_t>(bytes));
  if (copy == nullptr) return GVB_CLIENT_NO_MEMORY;
  std::memcpy(copy, entries, static_cast<size_t>(bytes));
  b.colormap->entries = copy;
  b.band_flags |= GVS_BAND_HAS_COLORMAP;
  b.colormap->colormap_type = kind;
  b.colormap->data_type = value_width;
  b.colormap->num_colors = color_count;
  b.loaded_mask |= GVS_BAND_COLORMAP_CHANGED;
  return 0;
}

int GV_rasbandinfo_has_colormap(const GV_RASBANDINFO* record) {
  return band_ok(record) == 0 && (record->band.band_flags & GVS_BAND_HAS_COLORMAP) ? 1 : 0;
}

// The caller gets its own copy of the entries, to be released with GV_rasbandinfo_free_colormap.
// The four outputs are written at the end, so an error leaves them untouched.
int GV_rasbandinfo_get_colormap(GV_RASBANDINFO* record, int32_t* kind, int32_t* value_width, int32_t* color_count,
                                void** entries) {
  if (const int rc = band_ok(record)) return rc;
  if (!kind || !value_width || !color_count || !entries) return GVB_INVALID_POINTER;
  if (record->connection == nullptr) return GVB_OPERATION_NOT_ALLOWED;
  if (!(record->band.band_flags & GVS_BAND_HAS_COLORMAP)) return GVB_NO_RASTER_COLORMAP;
  if (record->band.colormap == nullptr) {
    if (const int rc = fetch_band_colormap(record)) return rc;
  }
  const rasterband_colormap& m = *record->band.colormap;
  // The size is worked out again from the stored fields, since a fetched map did not pass through
  // GV_rasbandinfo_set_colormap and its checks.
  const int64_t bytes = colormap_bytes(m.colormap_type, m.data_type, m.num_colors);
  if (bytes < 0 || m.entries == nullptr) return GVB_INVALID_RASTER_COLORMAP;
  void* copy = std::malloc(static_cast<size_t>(bytes));
  if (copy == nullptr) return GVB_CLIENT_NO_MEMORY;
  std::memcpy(copy, m.entries, static_cast<size_t>(bytes));
  *kind = m.colormap_type;
  *value_width = m.data_type;
  *color_count = m.num_colors;
  *entries = copy;
  return 0;
}

void GV_rasbandinfo_free_colormap(void* entries) { std::free(entries); }

}  // extern "C"
