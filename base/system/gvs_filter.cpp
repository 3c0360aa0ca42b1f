/*
 * Reduces a query's filters to one search envelope, converts and checks spatial-index settings,
 * and validates records before use. An index is stored as three doubles, the first being either a
 * grid size or a type code; one function decodes them, another encodes them, and the layer
 * functions go through the same decoder before verifying. Grid parameters are further checked in
 * system units against a coordinate reference. The record checks and the calendar and cell-size
 * helpers stand alone, and nothing here keeps state between calls.
 */
#include "system/gvs_filter.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "system/gvb_status.h"

namespace {

// Equal edges are not empty, so the envelope of a single point or a straight line still counts.
bool is_empty(const GmEnvelope& e) { return e.maxx < e.minx || e.maxy < e.miny; }
// The minimum lies above the maximum on both axes, so is_empty holds for it; it stands for "no
// envelope chosen yet".
constexpr GmEnvelope kEmpty{INT_MAX, INT_MAX, 0, 0};

bool must_pass(const GVS_SEARCH_FILTER& f) { return f.truth != 0; }
bool is_shape_filter(const GVS_SEARCH_FILTER& f) { return f.filter_type == GV_SHAPE_FILTER; }
bool has_empty_shape(const GVS_SEARCH_FILTER& f) { return !f.shape || f.shape->entity == GM_NIL; }
bool wants_common_envelope(int32_t method) { return method == SM_SC || method == SM_SC_NO_ET || method == SM_IDENTICAL; }

// Search cost of an envelope: grid cells touched, or width plus height without a grid.
// Computed in 64 bits; the integer divisions truncate as C does.
int64_t search_cost(const GmEnvelope& e, int32_t grid) {
  // With a grid of 100, an envelope of x 50..250 and y 0..99 touches 3 columns and 1 row, cost 3;
  // without a grid it costs 200 + 99 = 299.
  if (grid > 0)
    return (int64_t{e.maxx / grid} - e.minx / grid + 1) * (int64_t{e.maxy / grid} - e.miny / grid + 1);
  return (int64_t{e.maxx} - e.minx) + (int64_t{e.maxy} - e.miny);
}


bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

extern "C" {

// Goes through the list in stages: a required empty shape settles the answer at once, then one
// required filter with a common-envelope method makes all required filters intersect, and
// otherwise the cheapest required envelope wins. Filters with truth 0 never narrow the search,
// since they only exclude rows.
int GVS_analyze_filters(int16_t count, const GVS_SEARCH_FILTER* filters, int32_t grid_size,
                        int32_t* no_rows, GmEnvelope* envelope) {
  if (!no_rows || !envelope || (count > 0 && !filters)) return GVB_INVALID_POINTER;
  const int n = count > 0 ? count : 0;
  for (int i = 0; i < n; ++i) {
    const GVS_SEARCH_FILTER& f = filters[i];
    // The later loops read f.shape->envelope without a null check and depend on this pass having
    // returned for a missing shape. The caller's envelope is left unwritten here.
    if (must_pass(f) && is_shape_filter(f) && has_empty_shape(f)) {
      *no_rows = 1;
      return 0;
    }
  }
  *envelope = kEmpty;
  *no_rows = 0;
  if (n == 0) return 0;

  bool any_must_pass = false, common = false;
  for (int i = 0; i < n; ++i) {
    if (!must_pass(filters[i])) continue;
    any_must_pass = true;
    common = common || wants_common_envelope(filters[i].method);
  }
  // Intersects the required envelopes: x 0..100 with 50..200 gives 50..100, while 0..10 with
  // 20..30 gives minimum 20 over maximum 10, which is empty and sets no_rows.
  if (common) {
    GmEnvelope e{0, 0, INT_MAX, INT_MAX};
    for (int i = 0; i < n; ++i) {
      const GVS_SEARCH_FILTER& f = filters[i];
      if (!must_pass(f)) continue;
      if (!is_shape_filter(f)) {
        *envelope = kEmpty;
        return GVS_INVALID_FILTER_TYPE;
      }
      const GmEnvelope& s = f.shape->envelope;
      e = GmEnvelope{s.minx > e.minx ? s.minx : e.minx, s.miny > e.miny ? s.miny : e.miny,
                     s.maxx < e.maxx ? s.maxx : e.maxx, s.maxy < e.maxy ? s.maxy : e.maxy};
    }
    *envelope = e;
    if (is_empty(e)) *no_rows = 1;
    return 0;
  }
  // Filters were given but all of them only exclude, so there is no envelope to search by.
  if (!any_must_pass) return GVS_INVALID_FILTERS;

  int status = 0;
  int64_t best = 0;
  for (int i = 0; i < n; ++i) {
    const GVS_SEARCH_FILTER& f = filters[i];
    if (!must_pass(f)) continue;
    // The loop goes on after a filter of another type: the error status stays, and the emptied
    // envelope lets the next shape filter in whatever its cost.
    if (!is_shape_filter(f)) {
      *envelope = kEmpty;
      status = GVS_INVALID_FILTER_TYPE;
      continue;
    }
    const int64_t cost = search_cost(f.shape->envelope, grid_size);
    // The first envelope is taken because the result is still empty, so the initial best of 0 is
    // never compared. On equal costs the earlier filter stays.
    if (is_empty(*envelope) || cost < best) {
      *envelope = f.shape->envelope;
      best = cost;
    }
  }
  return status;
}

// A positive first size means a grid and all three values are its sizes; otherwise the first value
// is the type code and the parameters move up one place. So (1000, 3000, 0) is a grid, and (-4,
// 50, 7) is SPIDX_HYBRID with p1 = 50 and p2 = 7.
int GVS_spatial_index_array_to_params(double gsize1, double gsize2, double gsize3, int32_t* type,
                                      double* p1, double* p2, double* p3) {
  if (!type || !p1 || !p2 || !p3) return GVB_INVALID_POINTER;
  *p1 = *p2 = *p3 = 0;
  if (gsize1 > 0) {
    *type = SPIDX_GRID;
    *p1 = gsize1;
    *p2 = gsize2;
    *p3 = gsize3;
    return 0;
  }
  // Truncation goes toward zero, so -4.9 still reads as -4. The range test is written negated so
  // that a NaN, which fails every comparison, ends up as SPIDX_INVALID.
  const double whole = std::trunc(gsize1);
  if (!(whole >= -4 && whole <= 0)) {
    *type = SPIDX_INVALID;
    return GVS_INVALID_INDEX_TYPE;
  }
  *type = static_cast<int32_t>(whole);
  if (*type == SPIDX_FIXED) *p1 = gsize2;
  if (*type == SPIDX_HYBRID) {
    *p1 = gsize2;
    *p2 = gsize3;
  }
  return 0;
}

int GVS_spatial_index_array_get_type(int32_t* type, double gsize1, double gsize2, double gsize3) {
  double p1, p2, p3;
  return GVS_spatial_index_array_to_params(gsize1, gsize2, gsize3, type, &p1, &p2, &p3);
}

// The inverse of GVS_spatial_index_array_to_params. An unknown type leaves three zeros, which
// would decode as SPIDX_DBTUNE, so the status has to be looked at before the array is used.
int GVS_spatial_index_params_to_array(int32_t type, double p1, double p2, double p3, double* gsize1,
                                      double* gsize2, double* gsize3) {
  if (!gsize1 || !gsize2 || !gsize3) return GVB_INVALID_POINTER;
  *gsize1 = *gsize2 = *gsize3 = 0;
  switch (type) {
    case SPIDX_GRID:
      *gsize1 = p1;
      *gsize2 = p2;
      *gsize3 = p3;
      return 0;
    case SPIDX_HYBRID:
      *gsize1 = type;
      *gsize2 = p1;
      *gsize3 = p2;
      return 0;
    case SPIDX_FIXED:
      *gsize1 = type;
      *gsize2 = p1;
      return 0;
    case SPIDX_RTREE:
    case SPIDX_NONE:
    case SPIDX_DBTUNE:
      *gsize1 = type;
      return 0;
    default:
      return GVS_INVALID_INDEX_TYPE;
  }
}

int GVS_verify_spatial_index_parameters(int32_t type, double p1, double p2, double p3,
                                        const GmCoordRef* reference) {
  switch (type) {
    case SPIDX_GRID:
      // The negated form also turns away a NaN. The reference must be active before the sizes are
      // converted with its units.
      if (!(p1 > 0)) return GVS_INVALID_INDEX_PARAMETER;
      if (!GmsCoordRefIsActive(reference)) return GVS_INVALID_COORDREF;
      return GVS_verify_grid_sizes(reference, p1, p2, p3);
    case SPIDX_DBTUNE:
      return p1 == 0 && p2 == 0 && p3 == 0 ? 0 : GVS_INVALID_INDEX_PARAMETER;
    case SPIDX_NONE:
    case SPIDX_RTREE:
      return 0;
    case SPIDX_FIXED:
      return p1 >= 0 ? 0 : GVS_INVALID_INDEX_PARAMETER;
    case SPIDX_HYBRID:
      return p1 >= 0 && p2 >= 0 ? 0 : GVS_INVALID_INDEX_PARAMETER;
    default:
      return GVS_INVALID_INDEX_TYPE;
  }
}

// Compares the sizes after conversion to integer system units. Each further level is optional but
// must be at least three times the one before, and a third needs a second: a first level of 300
// units asks for 900 or more, then 2700 or more.
int GVS_verify_grid_sizes(const GmCoordRef* reference, double grid1, double grid2, double grid3) {
  if (grid1 == 0 || !reference) return GVS_INVALID_GRID_SIZE;
  int32_t g1 = 0, g2 = 0, g3 = 0;
  if (GmsValueToSystem(0, reference->xyunits, grid1, &g1) != 0) return GVS_INVALID_GRID_SIZE;
  if (grid2 != 0 && GmsValueToSystem(0, reference->xyunits, grid2, &g2) != 0) return GVS_INVALID_GRID_SIZE;
  if (grid3 != 0 && GmsValueToSystem(0, reference->xyunits, grid3, &g3) != 0) return GVS_INVALID_GRID_SIZE;
  if (g1 < GVS_MIN_GRID_SYSTEM_UNITS) return GVS_INVALID_GRID_SIZE;
  // The product is taken in 64 bits because three times a large int32 would overflow.
  if (grid2 != 0 && (g2 < GVS_MIN_GRID_SYSTEM_UNITS || int64_t{g2} < 3 * int64_t{g1})) return GVS_INVALID_GRID_SIZE;
  if (grid3 != 0 && (grid2 == 0 || g3 < GVS_MIN_GRID_SYSTEM_UNITS || int64_t{g3} < 3 * int64_t{g2}))
    return GVS_INVALID_GRID_SIZE;
  return 0;
}

int GVS_layerinfo_get_spatial_index(const LAYER* layer, int32_t* type, double* p1, double* p2, double* p3,
                                    int verify) {
  if (!layer) return GVB_INVALID_POINTER;
  const int rc = GVS_spatial_index_array_to_params(layer->grid_size1, layer->grid_size2, layer->grid_size3, type,
                                                   p1, p2, p3);
  if (rc != 0 || !verify) return rc;
  // The decoder leaves the parameters at zero for this type, so stray second and third sizes show
  // only in the layer's own fields.
  if (*type == SPIDX_DBTUNE)
    return layer->grid_size2 != 0 || layer->grid_size3 != 0 ? GVS_INVALID_INDEX_PARAMETER : 0;
  return GVS_verify_spatial_index_parameters(*type, *p1, *p2, *p3, layer->coordref);
}

int GVS_layerinfo_get_spatial_index_type(const LAYER* layer, int32_t* type) {
  if (!layer) return GVB_INVALID_POINTER;
  return GVS_spatial_index_array_get_type(type, layer->grid_size1, layer->grid_size2, layer->grid_size3);
}

int GVS_verify_registration(const REGISTRATION* r) {
  if (!r) return GVB_INVALID_POINTER;
  if (r->table_name[0] == '\0') return GVS_TABLE_NOT_FOUND;
  // The row-id column name is demanded only when the flag says the table has one.
  if ((r->object_flags & GVS_REGISTRATION_HAS_ROWID) && r->rowid_column[0] == '\0') return GVS_COLUMN_NOT_FOUND;
  return 0;
}

int GVS_verify_version(const VERSION* v) {
  if (!v) return GVB_INVALID_POINTER;
  if (v->version_name[0] == '\0') return GVS_INVALID_VERSION_NAME;
  if (v->state_id < 0) return GVS_INVALID_STATE_ID;
  return 0;
}

int GVS_verify_rastercolumn(const RASTERCOLUMN* r) {
  if (!r) return GVB_INVALID_POINTER;
  if (r->table_name[0] == '\0') return GVS_TABLE_NOT_FOUND;
  if (r->raster_column[0] == '\0') return GVS_COLUMN_NOT_FOUND;
  // A raster column without a coordinate reference passes; one that has a reference needs it
  // active.
  if (r->coordref && !GmsCoordRefIsActive(r->coordref)) return GVS_INVALID_COORDREF;
  return 0;
}

int GVS_verify_rasterband(const RASTERBAND* b) {
  if (!b) return GVB_INVALID_POINTER;
  if (b->rastercolumn_id <= 0) return GVS_INVALID_RASTERCOLUMN_ID;
  // A part not marked as changed passes unexamined. For a marked part the flag and the record must
  // both be there or both be absent: GVS_BAND_HAS_STATS with null stats is refused.
  const auto agrees = [&](int32_t changed, int32_t flag, const void* record) {
    return !(b->loaded_mask & changed) || ((b->band_flags & flag) != 0) == (record != nullptr);
  };
  if (!agrees(GVS_BAND_STATS_CHANGED, GVS_BAND_HAS_STATS, b->stats) ||
      !agrees(GVS_BAND_COLORMAP_CHANGED, GVS_BAND_HAS_COLORMAP, b->colormap))
    return GVS_INVALID_RASTERBAND;
  return 0;
}

int GVS_verify_raster(const RASTER* r) {
  if (!r) return GVB_INVALID_POINTER;
  if (r->raster_id <= 0) return GVS_INVALID_RASTER_ID;
  if (r->rastercolumn_id <= 0) return GVS_INVALID_RASTERCOLUMN_ID;
  return 0;
}

int GVS_verify_column_def(int16_t count, const column_def* definitions) {
  if (count <= 0) return GVB_INVALID_PARAM_VALUE;
  if (!definitions) return GVB_INVALID_POINTER;
  for (int i = 0; i < count; ++i) {
    const column_def& d = definitions[i];
    // The length is bounded by the field, so a name that fills it without a terminator is not read
    // past its end.
    const size_t name_length = strnlen(d.name, sizeof d.name);
    if (name_length == 0 || d.size < 0) return GVS_INVALID_COLUMN_DEF;
    if (d.column_type < SB_COLUMN_SMALLINT || d.column_type > SB_COLUMN_SHAPE) return GVS_INVALID_COLUMN_TYPE;
  }
  return 0;
}

int GVS_column_def_duplicate(int16_t count, const column_def* definitions, int16_t* out_count,
                             column_def** out_copy) {
  if (count <= 0) return GVB_INVALID_PARAM_VALUE;
  if (!definitions || !out_count || !out_copy) return GVB_INVALID_POINTER;
  auto* copy = static_cast<column_def*>(std::malloc(sizeof(column_def) * static_cast<size_t>(count)));
  if (!copy) return GVB_CLIENT_NO_MEMORY;
  // The bytes are copied as they are, and the outputs are written only after the allocation has
  // succeeded.
  std::memcpy(copy, definitions, sizeof(column_def) * static_cast<size_t>(count));
  *out_count = count;
  *out_copy = copy;
  return 0;
}

int GVS_raster_present(const stream_row* row) {
  if (!row || !row->columns || !row->indicators) return 0;
  // Columns and indicators run in parallel, one indicator for each column.
  for (int i = 0; i < row->column_count; ++i)
    if (row->columns[i].column_type == SB_COLUMN_RASTER && row->indicators[i] == SB_VALUE_PRESENT) return 1;
  return 0;
}

// Returns 0 for Sunday to 6 for Saturday; the day itself is not checked against the month.
int GVS_get_day_of_week(int month, int day, int year) {
  static constexpr int t[12] = {6, 2, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 1 || month > 12) return GVB_INVALID_PARAM_VALUE;
  // The year terms count a leap year's extra day from January on, so January and February step
  // back one below. For 1 January 2000 the sum is 2485, remainder 0, stepped back to 6, a
  // Saturday.
  int w = (year + year / 4 - year / 100 + year / 400 - 6 + t[month - 1] + day - 1) % 7;
  // The remainder of a negative sum is negative in C++, so it is brought back into 0..6.
  if (w < 0) w += 7;
  if (month <= 2 && leap_year(year)) w = (w + 6) % 7;
  return w;
}

int GVS_get_day_of_year(int month, int day, int year) {
  static constexpr int length[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return GVB_INVALID_PARAM_VALUE;
  int total = day;
  for (int m = 1; m < month; ++m) total += length[m - 1];
  // The table gives February 29 days, and the surplus day is dropped after February in a common
  // year: 1 March is 1 + 31 + 29 = 61 in 2024 and 60 in 2023.
  if (!leap_year(year) && month > 2) --total;
  return total;
}

int GVS_cell_size_equal(double a, double b, double magnitude) {
  // Zero, negative and NaN sizes equal nothing, not even themselves.
  if (!(a > 0) || !(b > 0)) return 0;
  if (a == b) return 1;
  const double c = std::fabs(magnitude);
  int k;
  // The tolerance 10^-k grows with the larger of a and the magnitude, as a double's absolute
  // precision shrinks for large numbers. With a = 30 and magnitude 5,000,000 the logarithm floors
  // to 6, so k = 7 and differences below 0.0000001 count as equal. With both below 1, k is 14.
  if (a >= 1) k = 13 - static_cast<int>(std::floor(std::log10(c >= 1 ? (a > c ? a : c) : a)));
  else k = c >= 1 ? 13 - static_cast<int>(std::floor(std::log10(c))) : 14;
  return std::fabs(a - b) < std::pow(10.0, -k) ? 1 : 0;
}

int GVS_allocate_string_array(char*** array, int32_t count, int32_t length) {
  if (!array) return GVB_INVALID_POINTER;
  if (count <= 0 || length <= 0) return GVB_INVALID_PARAM_VALUE;
  const size_t pointers = sizeof(char*) * static_cast<size_t>(count);
  // Zero-filled, so each string starts out empty. With 8-byte pointers, 3 strings of 32 bytes take
  // 24 + 96 = 120 bytes and start at offsets 24, 56 and 88; freeing the pointer array releases
  // them too.
  char** block = static_cast<char**>(std::calloc(1, pointers + static_cast<size_t>(count) * static_cast<size_t>(length)));
  if (!block) return -1;
  char* strings = reinterpret_cast<char*>(block) + pointers;
  for (int32_t i = 0; i < count; ++i) block[i] = strings + static_cast<size_t>(i) * static_cast<size_t>(length);
  *array = block;
  return 0;
}

}  // extern "C"
