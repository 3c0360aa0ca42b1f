/*
 * Runs the helpers for filters, spatial indexes, dates, cell sizes, string arrays and record
 * checks against tables of inputs and expected status codes, where 0 means success. Several loops
 * preload the outputs with values that no row expects, such as 99 or -9, so an output left
 * unwritten shows up. The record checks share check_table, which first proves a good record valid
 * and then spoils a fresh copy for each case. Coordinate references are created through the
 * geometry library and have to be freed through it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "system/gvs_filter.h"
#include "system/gvs_shape_errors.h"

namespace {

// ---- the map of geometry-library codes ----

TEST(ShapeErrorMap, EveryLibraryCodeHasItsStatus) {
  // Indexed by distance from -2001: entry 0 is the status for -2001, entry 17 (-999) the one for
  // -2018, and entry 48 (-217) the one for -2049. Order matters, since an entry inserted in the
  // middle shifts every later code.
  const int statuses[] = {-134, -65,  -66,  -27,  -135, -29,  -136, -82,  -30,  -75,  -76,  -36,  -67,
                          -72,  -81,  -123, -94,  -999, -137, -138, -139, -58,  -141, -142, -143, -145,
                          -147, -148, -149, -150, -151, -152, -153, -154, -155, -157, -200, -201, -202,
                          -198, -199, -203, -197, -206, -207, -204, -205, -208, -217};
  for (int i = 0; i < 49; ++i) EXPECT_EQ(GVS_map_shape_error_to_gvb(-2001 - i), statuses[i]) << -2001 - i;
  EXPECT_EQ(GVS_map_shape_error_to_gvb(-2999), -83);
  // -2000 and -2050 lie just outside the mapped range and -2998 just beside the single code -2999.
  // INT_MIN has no positive counterpart, so code that negated its input first would overflow here.
  for (int other : {-2000, -2050, -2998, 1, 4096, -1, INT_MIN}) EXPECT_EQ(GVS_map_shape_error_to_gvb(other), -1) << other;
  EXPECT_EQ(GVS_map_shape_error_to_gvb(0), 0);
}

// ---- filter analysis ----

struct FilterSpec {
  int32_t type;   // GV_SHAPE_FILTER or GV_ID_FILTER
  int32_t method;
  // 1 for a filter that rows must pass, 0 for one they must not pass.
  int32_t truth;
  GmEnvelope envelope;
  // Makes the loop build a GM_NIL shape, whatever the envelope says.
  bool empty_shape = false;
};

// An inverted envelope, its minimum above its maximum. In a row that expects no_rows it also tells
// the loop to leave the envelope unchecked.
constexpr GmEnvelope kEmpty{INT_MAX, INT_MAX, 0, 0};

struct FilterCase {
  const char* what;
  std::vector<FilterSpec> filters;
  int32_t grid;
  int rc;
  int32_t no_rows;
  GmEnvelope envelope;
};

bool same(const GmEnvelope& a, const GmEnvelope& b) {
  return a.minx == b.minx && a.miny == b.miny && a.maxx == b.maxx && a.maxy == b.maxy;
}

// With a grid of 100, the envelope 0 to 150 touches cells 0 and 1 on both axes, 4 in all, while
// 1000 to 1050 stays in cell 10 and costs 1. Without a grid the costs are 150 + 150 = 300 against
// 50 + 50 = 100, so the same filter wins. The common envelope takes the larger minima and the
// smaller maxima: for the disjoint pair that gives 20, 20, 10, 10, whose inversion means no rows.
// An id filter that must pass yields -119 in either order, but the envelope left behind differs.
const FilterCase kFilterCases[] = {
    {"no filters", {}, 100, 0, 0, kEmpty},
    {"cheapest by grid cells (4 against 1)",
     {{GV_SHAPE_FILTER, SM_ENVP, 1, {0, 0, 150, 150}}, {GV_SHAPE_FILTER, SM_ENVP, 1, {1000, 1000, 1050, 1050}}},
     100, 0, 0, {1000, 1000, 1050, 1050}},
    {"cheapest by width plus height without a grid",
     {{GV_SHAPE_FILTER, SM_ENVP, 1, {0, 0, 150, 150}}, {GV_SHAPE_FILTER, SM_ENVP, 1, {1000, 1000, 1050, 1050}}},
     0, 0, 0, {1000, 1000, 1050, 1050}},
    {"a tie keeps the earlier filter",
     {{GV_SHAPE_FILTER, SM_AI, 1, {0, 0, 10, 10}}, {GV_SHAPE_FILTER, SM_AI, 1, {50, 50, 60, 60}}},
     100, 0, 0, {0, 0, 10, 10}},
    {"filters that must not pass are not candidates",
     {{GV_SHAPE_FILTER, SM_AI, 0, {0, 0, 1, 1}}, {GV_SHAPE_FILTER, SM_AI, 1, {0, 0, 900, 900}}},
     100, 0, 0, {0, 0, 900, 900}},
    {"only filters that must not pass", {{GV_SHAPE_FILTER, SM_AI, 0, {0, 0, 10, 10}}}, 100, -127, 0, kEmpty},
    {"a must-pass filter with an empty shape",
     {{GV_SHAPE_FILTER, SM_AI, 1, {0, 0, 10, 10}}, {GV_SHAPE_FILTER, SM_AI, 1, {0, 0, 0, 0}, true}},
     100, 0, 1, kEmpty},
    {"SM_IDENTICAL and a disjoint SM_AI filter: no rows",
     {{GV_SHAPE_FILTER, SM_IDENTICAL, 1, {0, 0, 10, 10}}, {GV_SHAPE_FILTER, SM_AI, 1, {20, 20, 30, 30}}},
     100, 0, 1, {20, 20, 10, 10}},
    {"SM_SC takes the common envelope",
     {{GV_SHAPE_FILTER, SM_SC, 1, {0, 0, 100, 100}}, {GV_SHAPE_FILTER, SM_AI, 1, {50, 20, 300, 60}}},
     100, 0, 0, {50, 20, 100, 60}},
    {"SM_SC_NO_ET with an id filter that must pass",
     {{GV_SHAPE_FILTER, SM_SC_NO_ET, 1, {0, 0, 100, 100}}, {GV_ID_FILTER, SM_AI, 1, {}}}, 100, -119, 0, kEmpty},
    {"an id filter that must pass, then a shape filter",
     {{GV_ID_FILTER, SM_AI, 1, {}}, {GV_SHAPE_FILTER, SM_AI, 1, {5, 5, 6, 6}}}, 100, -119, 0, {5, 5, 6, 6}},
    {"a shape filter, then an id filter that must pass",
     {{GV_SHAPE_FILTER, SM_AI, 1, {5, 5, 6, 6}}, {GV_ID_FILTER, SM_AI, 1, {}}}, 100, -119, 0, kEmpty},
};

TEST(AnalyzeFilters, TableOfCases) {
  for (const FilterCase& c : kFilterCases) {
    // Both vectors get their final size here, because the filters keep pointers into shapes and
    // growing the vector would invalidate them.
    std::vector<GmShape> shapes(c.filters.size());
    std::vector<GVS_SEARCH_FILTER> filters(c.filters.size());
    for (size_t i = 0; i < c.filters.size(); ++i) {
      std::memset(&shapes[i], 0, sizeof shapes[i]);
      shapes[i].entity = c.filters[i].empty_shape ? GM_NIL : GM_AREA;
      shapes[i].envelope = c.filters[i].envelope;
      std::memset(&filters[i], 0, sizeof filters[i]);
      filters[i].filter_type = c.filters[i].type;
      filters[i].method = c.filters[i].method;
      filters[i].truth = c.filters[i].truth;
      // An id filter gets a feature id and no shape, so the analysis must check the type before it
      // follows the shape pointer.
      if (c.filters[i].type == GV_SHAPE_FILTER) filters[i].shape = &shapes[i];
      else filters[i].fid = 12;
    }
    // The starting values match no row. Rows that fail with -127 or -119 still expect no_rows to
    // be 0, so the outputs must be written on failure too.
    int32_t no_rows = -5;
    GmEnvelope envelope{-1, -1, -1, -1};
    EXPECT_EQ(GVS_analyze_filters(static_cast<int16_t>(filters.size()), filters.data(), c.grid, &no_rows, &envelope),
              c.rc)
        << c.what;
    EXPECT_EQ(no_rows, c.no_rows) << c.what;
    // Skips the envelope only when no rows are expected and the row holds kEmpty, as with the
    // empty shape. The disjoint pair also expects no rows, but its inverted envelope is compared.
    if (!c.no_rows || c.envelope.minx != INT_MAX) {
      EXPECT_TRUE(same(envelope, c.envelope)) << c.what << ": " << envelope.minx << " " << envelope.miny << " "
                                              << envelope.maxx << " " << envelope.maxy;
    }
  }
}

// ---- spatial-index parameters ----

TEST(SpatialIndex, ArrayToParamsAndBack) {
  // The first number is either a grid size or a type code. Positive means a grid and 0 means
  // SPIDX_DBTUNE; a negative one names the type, and the parameters then move down a slot, so -4,
  // 6, 7 gives 6, 7, 0. The code is truncated toward zero: -4.9 still counts as -4, while -5 is
  // refused.
  struct Case {
    double g1, g2, g3;
    int rc;
    int32_t type;
    double p1, p2, p3;
  } cases[] = {
      {1000, 3000, 9000, 0, SPIDX_GRID, 1000, 3000, 9000},
      {0, 0, 0, 0, SPIDX_DBTUNE, 0, 0, 0},
      {-1, 0, 0, 0, SPIDX_NONE, 0, 0, 0},
      {-2, 0, 0, 0, SPIDX_RTREE, 0, 0, 0},
      {-3, 5, 0, 0, SPIDX_FIXED, 5, 0, 0},
      {-4, 6, 7, 0, SPIDX_HYBRID, 6, 7, 0},
      {-3.5, 5, 0, 0, SPIDX_FIXED, 5, 0, 0},  // whole part
      {-5, 0, 0, -318, SPIDX_INVALID, 0, 0, 0},
      {-4.9, 1, 1, 0, SPIDX_HYBRID, 1, 1, 0},
  };
  for (const Case& c : cases) {
    int32_t type = 99;
    double p1 = -9, p2 = -9, p3 = -9;
    EXPECT_EQ(GVS_spatial_index_array_to_params(c.g1, c.g2, c.g3, &type, &p1, &p2, &p3), c.rc) << c.g1;
    EXPECT_EQ(type, c.type) << c.g1;
    // On failure only the type is defined, as SPIDX_INVALID; the parameters are not checked.
    if (c.rc != 0) continue;
    EXPECT_EQ(p1, c.p1) << c.g1;
    EXPECT_EQ(p2, c.p2) << c.g1;
    EXPECT_EQ(p3, c.p3) << c.g1;
    int32_t only = 99;
    // The type-only call takes its output first, unlike the full conversion, and must agree with
    // it.
    EXPECT_EQ(GVS_spatial_index_array_get_type(&only, c.g1, c.g2, c.g3), 0);
    EXPECT_EQ(only, c.type);
  }
  int32_t type;
  double p;
  EXPECT_EQ(GVS_spatial_index_array_to_params(1, 1, 1, nullptr, &p, &p, &p), -65);
  EXPECT_EQ(GVS_spatial_index_array_to_params(1, 1, 1, &type, &p, nullptr, &p), -65);
}

TEST(SpatialIndex, ParamsToArray) {
  // The reverse direction drops what a type does not use: SPIDX_FIXED with 5, 7, 8 becomes -3, 5,
  // 0. SPIDX_HYBRID loses its third parameter because the type code takes up the first slot. An
  // unknown type sets all three outputs to 0, where they would otherwise still hold -9.
  struct Case {
    int32_t type;
    double p1, p2, p3;
    int rc;
    double g1, g2, g3;
  } cases[] = {
      {SPIDX_GRID, 10, 30, 90, 0, 10, 30, 90},
      {SPIDX_HYBRID, 6, 7, 8, 0, -4, 6, 7},
      {SPIDX_FIXED, 5, 7, 8, 0, -3, 5, 0},
      {SPIDX_RTREE, 5, 7, 8, 0, -2, 0, 0},
      {SPIDX_NONE, 5, 7, 8, 0, -1, 0, 0},
      {SPIDX_DBTUNE, 5, 7, 8, 0, 0, 0, 0},
      {2, 5, 7, 8, -318, 0, 0, 0},
      {-5, 5, 7, 8, -318, 0, 0, 0},
  };
  for (const Case& c : cases) {
    double g1 = -9, g2 = -9, g3 = -9;
    EXPECT_EQ(GVS_spatial_index_params_to_array(c.type, c.p1, c.p2, c.p3, &g1, &g2, &g3), c.rc) << c.type;
    EXPECT_EQ(g1, c.g1) << c.type;
    EXPECT_EQ(g2, c.g2) << c.type;
    EXPECT_EQ(g3, c.g3) << c.type;
  }
  // The fixed index of the examples goes there and back.
  double g1, g2, g3, p1, p2, p3;
  int32_t type;
  // ASSERT stops the test here on failure, since the next call would read g1 to g3 unset.
  ASSERT_EQ(GVS_spatial_index_params_to_array(SPIDX_FIXED, 5, 0, 0, &g1, &g2, &g3), 0);
  ASSERT_EQ(GVS_spatial_index_array_to_params(g1, g2, g3, &type, &p1, &p2, &p3), 0);
  EXPECT_EQ(type, SPIDX_FIXED);
  EXPECT_EQ(p1, 5);
  EXPECT_EQ(GVS_spatial_index_params_to_array(1, 1, 1, 1, nullptr, &g2, &g3), -65);
}

struct RefDeleter {
  void operator()(GmCoordRef* r) const { GmCoordRefFree(r); }
};

// The caller owns the result. With units of 0 the reference is created but never given a scale,
// which the checks below report as -141.
std::unique_ptr<GmCoordRef, RefDeleter> ref_with_units(double units) {
  GmCoordRef* r = nullptr;
  EXPECT_EQ(GmCoordRefCreate(&r), 0);
  if (units > 0) {
    EXPECT_EQ(GmCoordRefSetXY(r, 0, 0, units), 0);
  }
  return std::unique_ptr<GmCoordRef, RefDeleter>(r);
}

TEST(SpatialIndex, GridSizesInSystemUnits) {
  auto ref = ref_with_units(100);  // 1 coordinate unit = 100 system units
  // Sizes are judged after scaling by 100. Grid 1 must reach 256 units, so 2.55 (255) fails. Each
  // further grid must be at least three times the one before: 8 gives 800 against the 900 needed,
  // and 26.99 gives 2699 against 2700. A 0 ends the list, so nothing may follow it and it cannot
  // come first.
  struct Case {
    double g1, g2, g3;
    int rc;
  } cases[] = {
      {3, 9, 27, 0},     // 300, 900, 2700
      {3, 0, 0, 0},      // 300 alone
      {2.56, 0, 0, 0},   // exactly 256
      {2.55, 0, 0, -33}, // 255
      {3, 8, 0, -33},    // 800 < 3 x 300
      {3, 9, 26.99, -33},
      {3, 0, 27, -33},   // a grid 3 needs a grid 2
      {0, 9, 27, -33},
      {-3, 0, 0, -33},
      {3e10, 0, 0, -33}, // beyond the system-unit range
  };
  for (const Case& c : cases)
    EXPECT_EQ(GVS_verify_grid_sizes(ref.get(), c.g1, c.g2, c.g3), c.rc) << c.g1 << " " << c.g2 << " " << c.g3;
}

TEST(SpatialIndex, VerifyParametersByType) {
  auto active = ref_with_units(100);
  auto empty = ref_with_units(0);
  // Only SPIDX_GRID needs a reference, and it needs one with a scale. Wrong proportions give -33,
  // but grids that are all 0 give -317. SPIDX_DBTUNE wants every parameter 0, SPIDX_FIXED and
  // SPIDX_HYBRID refuse negative ones, and SPIDX_NONE accepts any values.
  struct Case {
    int32_t type;
    double p1, p2, p3;
    const GmCoordRef* ref;
    int rc;
  } cases[] = {
      {SPIDX_GRID, 3, 9, 27, active.get(), 0},
      {SPIDX_GRID, 3, 9, 27, nullptr, -141},
      {SPIDX_GRID, 3, 9, 27, empty.get(), -141},
      {SPIDX_GRID, 3, 8, 0, active.get(), -33},
      {SPIDX_GRID, 0, 0, 0, active.get(), -317},
      {SPIDX_DBTUNE, 0, 0, 0, nullptr, 0},
      {SPIDX_DBTUNE, 0, 1, 0, nullptr, -317},
      {SPIDX_DBTUNE, 0, 0, 1, nullptr, -317},
      {SPIDX_NONE, 7, 7, 7, nullptr, 0},
      {SPIDX_RTREE, 0, 0, 0, nullptr, 0},
      {SPIDX_FIXED, 5, 0, 0, nullptr, 0},
      {SPIDX_FIXED, -1, 0, 0, nullptr, -317},
      {SPIDX_HYBRID, 0, 0, 0, nullptr, 0},
      {SPIDX_HYBRID, 1, -1, 0, nullptr, -317},
      {2, 0, 0, 0, nullptr, -318},
      {-5, 0, 0, 0, nullptr, -318},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GVS_verify_spatial_index_parameters(c.type, c.p1, c.p2, c.p3, c.ref), c.rc) << c.type << " " << c.p1;
}

// ---- calendar, cell sizes, string arrays ----

TEST(Calendar, DayOfWeekAndDayOfYear) {
  // Week days count from Sunday as 0, so Saturday, 1 January 2000, is 6. The March rows pin the
  // century rule: 2000 is a leap year, giving 31 + 29 + 1 = 61, while 1900 is not and gives 60, as
  // 2001 does.
  struct Case {
    int month, day, year, week_day, year_day;
  } cases[] = {
      {1, 1, 2000, 6, 1},    {1, 2, 2000, 0, 2},     {3, 1, 2000, 3, 61},   {3, 1, 2001, 4, 60},
      {2, 29, 2000, 2, 60},  {12, 31, 2000, 0, 366}, {12, 31, 2001, 1, 365}, {1, 1, 1900, 1, 1},
      {3, 1, 1900, 4, 60},   {2, 28, 2100, 0, 59},   {7, 4, 1776, 4, 186},  {1, 1, 2024, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GVS_get_day_of_week(c.month, c.day, c.year), c.week_day) << c.month << "/" << c.day << "/" << c.year;
    EXPECT_EQ(GVS_get_day_of_year(c.month, c.day, c.year), c.year_day) << c.month << "/" << c.day << "/" << c.year;
  }
}

TEST(CellSize, EqualWithinTheSignificantDigits) {
  // With magnitude 0, 2.5 tolerates a difference of 5e-14 but not 2e-13. A magnitude of 1000
  // leaves k = 10 decimals, so the same 2e-13 passes; with 100, k = 11 accepts 1e-12 and refuses
  // 1e-10. Sizes of 0 or below are not equal even to themselves.
  struct Case {
    double a, b, magnitude;
    int equal;
  } cases[] = {
      {2.5, 2.50000000000005, 0, 1},
      {2.5, 2.5000000000002, 0, 0},
      {0.5, 0.50001, 0, 0},
      {0.5, 0.5 + 1e-15, 0, 1},
      {0, 0, 0, 0},
      {-1, -1, 0, 0},
      {3, 3, 0, 1},
      {2.5, 2.5000000000002, 1000, 1},    // k = 13 - 3 = 10
      {0.5, 0.5 + 1e-12, 100, 1},          // k = 13 - 2 = 11
      {0.5, 0.5 + 1e-10, -100, 0},         // the magnitude's sign does not matter
  };
  for (const Case& c : cases)
    EXPECT_EQ(GVS_cell_size_equal(c.a, c.b, c.magnitude), c.equal) << c.a << " " << c.b << " " << c.magnitude;
}

TEST(StringArray, OneBlockOfPointersAndStrings) {
  char** array = nullptr;
  ASSERT_EQ(GVS_allocate_string_array(&array, 3, 16), 0);
  // The strings start right after the three pointers in the same allocation, 16 bytes apart, so
  // the single free below releases everything.
  const char* base = reinterpret_cast<const char*>(array + 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(array[i], base + 16 * i);
    EXPECT_STREQ(array[i], "");
    // Filling 15 bytes leaves the closing zero in place. The next round expects an empty string,
    // so an overlap between neighbours would show.
    std::memset(array[i], 'x', 15);  // every string holds its full length
  }
  std::free(array);
  EXPECT_EQ(GVS_allocate_string_array(nullptr, 3, 16), -65);
  EXPECT_EQ(GVS_allocate_string_array(&array, 0, 16), -66);
  EXPECT_EQ(GVS_allocate_string_array(&array, 3, 0), -66);
}

}  // namespace

// ---- record checks ----

namespace {

template <class Record>
struct RecordCase {
  const char* what;
  // A plain function pointer, so the lambdas in the tables cannot capture; whatever they refer to
  // needs static storage.
  void (*spoil)(Record&);
  int rc;
};

// The good record must pass first, otherwise a failing case could not be blamed on its one change.
// Each case then spoils its own copy, so changes do not add up.
template <class Record>
void check_table(Record good, int (*verify)(const Record*), std::initializer_list<RecordCase<Record>> cases) {
  EXPECT_EQ(verify(&good), 0);
  EXPECT_EQ(verify(nullptr), -65);
  for (const auto& c : cases) {
    Record r = good;
    c.spoil(r);
    EXPECT_EQ(verify(&r), c.rc) << c.what;
  }
}

TEST(RecordChecks, Registration) {
  REGISTRATION good{};
  std::strcpy(good.table_name, "ROADS");
  std::strcpy(good.rowid_column, "GV_ROW_ID");
  good.object_flags = GVS_REGISTRATION_HAS_ROWID;
  check_table<REGISTRATION>(good, GVS_verify_registration,
                            {{"no table", [](REGISTRATION& r) { r.table_name[0] = 0; }, -37},
                             {"no row-id column", [](REGISTRATION& r) { r.rowid_column[0] = 0; }, -38},
                             {"no row-id column needed",
                              [](REGISTRATION& r) {
                                r.rowid_column[0] = 0;
                                // This value leaves out the row-id flag, and without it the empty
                                // column name is accepted.
                                r.object_flags = 8;
                              },
                              0},
                             {"table checked first",
                              [](REGISTRATION& r) {
                                // With both names missing, -37 rather than -38 shows that the
                                // table is checked first.
                                r.table_name[0] = 0;
                                r.rowid_column[0] = 0;
                              },
                              -37}});
}

TEST(RecordChecks, Version) {
  // Only a negative state is refused; 0 is a valid one.
  VERSION good{};
  std::strcpy(good.version_name, "DEFAULT");
  check_table<VERSION>(good, GVS_verify_version,
                       {{"no name", [](VERSION& v) { v.version_name[0] = 0; }, -171},
                        {"negative state", [](VERSION& v) { v.state_id = -1; }, -181},
                        {"state 0", [](VERSION& v) { v.state_id = 0; }, 0}});
}

TEST(RecordChecks, RasterColumnRasterAndBand) {
  // Static because the capture-free lambdas below name them. Only the first gets a scale, which
  // makes it the active one.
  static GmCoordRef* active = nullptr;
  static GmCoordRef* empty = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&active), 0);
  ASSERT_EQ(GmCoordRefCreate(&empty), 0);
  ASSERT_EQ(GmCoordRefSetXY(active, 0, 0, 10), 0);

  RASTERCOLUMN column{};
  std::strcpy(column.table_name, "IMAGES");
  std::strcpy(column.raster_column, "RASTER");
  column.coordref = active;
  // The reference is optional: null passes, but one that is present without a scale fails with
  // -141.
  check_table<RASTERCOLUMN>(column, GVS_verify_rastercolumn,
                            {{"no table", [](RASTERCOLUMN& r) { r.table_name[0] = 0; }, -37},
                             {"no column", [](RASTERCOLUMN& r) { r.raster_column[0] = 0; }, -38},
                             {"inactive reference", [](RASTERCOLUMN& r) { r.coordref = empty; }, -141},
                             {"no reference", [](RASTERCOLUMN& r) { r.coordref = nullptr; }, 0}});

  RASTER raster{};
  raster.raster_id = 1;
  raster.rastercolumn_id = 2;
  check_table<RASTER>(raster, GVS_verify_raster,
                      {{"raster id 0", [](RASTER& r) { r.raster_id = 0; }, -229},
                       {"raster column id 0", [](RASTER& r) { r.rastercolumn_id = 0; }, -227}});

  static int stats_record, colormap_record;  // stand-ins: only their presence counts
  RASTERBAND band{};
  band.rastercolumn_id = 3;
  // A band's flag and its record pointer must agree, but only for the part that loaded_mask marks
  // as changed. The same flag without a record therefore gives -243 with the mask set and 0
  // without it.
  check_table<RASTERBAND>(
      band, GVS_verify_rasterband,
      {{"raster column id 0", [](RASTERBAND& b) { b.rastercolumn_id = 0; }, -227},
       {"statistics changed, flag without record",
        [](RASTERBAND& b) {
          b.loaded_mask = GVS_BAND_STATS_CHANGED;
          b.band_flags = GVS_BAND_HAS_STATS;
        },
        -243},
       {"statistics changed, record without flag",
        [](RASTERBAND& b) {
          b.loaded_mask = GVS_BAND_STATS_CHANGED;
          b.stats = reinterpret_cast<rasterband_stats*>(&stats_record);
        },
        -243},
       {"statistics unchanged, flag without record", [](RASTERBAND& b) { b.band_flags = GVS_BAND_HAS_STATS; }, 0},
       {"colour map changed, flag and record",
        [](RASTERBAND& b) {
          b.loaded_mask = GVS_BAND_COLORMAP_CHANGED;
          b.band_flags = GVS_BAND_HAS_COLORMAP;
          b.colormap = reinterpret_cast<rasterband_colormap*>(&colormap_record);
        },
        0},
       {"colour map changed, record without flag",
        [](RASTERBAND& b) {
          b.loaded_mask = GVS_BAND_COLORMAP_CHANGED;
          b.colormap = reinterpret_cast<rasterband_colormap*>(&colormap_record);
        },
        -243}});
  GmCoordRefFree(active);
  GmCoordRefFree(empty);
}

// The name is copied without a terminator when it fills the field; shorter names end in the zeros
// of the cleared record. A reader must not rely on a closing zero.
column_def def(const char* name, int32_t type, int32_t size = 4) {
  column_def d{};
  std::memcpy(d.name, name, std::min(std::strlen(name), sizeof d.name));
  d.column_type = type;
  d.size = size;
  return d;
}

TEST(RecordChecks, ColumnDefinitions) {
  const std::string long_name(32, 'C');
  // Types 1 to 8 pass, while 0 and 9 give -53. A bad name or size gives -56, a size of 0 is
  // allowed, and the nameless column of type 99 shows that the name is checked before the type.
  struct Case {
    const char* what;
    std::vector<column_def> defs;
    int rc;
  } cases[] = {
      {"all types 1 to 8", {def("A", 1), def("B", 5, 0), def("SHAPE", 8)}, 0},
      {"raster type refused", {def("A", 1), def("R", 9)}, -53},
      {"type 0", {def("A", 0)}, -53},
      {"empty name", {def("A", 1), def("", 2)}, -56},
      {"name filling its field", {def(long_name.c_str(), 2)}, 0},
      {"negative size", {def("A", 2, -1)}, -56},
      {"name checked before type", {def("", 99)}, -56},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GVS_verify_column_def(static_cast<int16_t>(c.defs.size()), c.defs.data()), c.rc) << c.what;
  EXPECT_EQ(GVS_verify_column_def(0, cases[0].defs.data()), -66);
  EXPECT_EQ(GVS_verify_column_def(1, nullptr), -65);

  int16_t count = 0;
  column_def* copy = nullptr;
  // The copy is a separate heap block that the caller releases with free. The count 3 has to match
  // the number of definitions in cases[0].
  ASSERT_EQ(GVS_column_def_duplicate(3, cases[0].defs.data(), &count, &copy), 0);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(copy[2].name, "SHAPE");
  EXPECT_NE(copy, cases[0].defs.data());
  std::free(copy);
  EXPECT_EQ(GVS_column_def_duplicate(0, cases[0].defs.data(), &count, &copy), -66);
  EXPECT_EQ(GVS_column_def_duplicate(1, nullptr, &count, &copy), -65);
}

TEST(RecordChecks, RasterPresentNeedsARasterColumnWithAValue) {
  column_def defs[] = {def("A", SB_COLUMN_INTEGER), def("R", SB_COLUMN_RASTER)};
  int16_t indicators[] = {SB_VALUE_PRESENT, SB_VALUE_NULL};
  stream_row row{};
  row.column_count = 2;
  row.columns = defs;
  row.indicators = indicators;
  EXPECT_EQ(GVS_raster_present(&row), 0);
  // The integer column had a value all along, so only the raster column's own indicator turns the
  // answer to 1.
  indicators[1] = SB_VALUE_PRESENT;
  EXPECT_EQ(GVS_raster_present(&row), 1);
  // A null row counts as having no raster and is not reported as an error.
  EXPECT_EQ(GVS_raster_present(nullptr), 0);
}

TEST(RecordChecks, LayerSpatialIndex) {
  GmCoordRef* ref = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&ref), 0);
  ASSERT_EQ(GmCoordRefSetXY(ref, 0, 0, 100), 0);
  // The verify flag decides whether bad parameters matter: 3, 8 scales to 300 and 800, below the
  // required 900, and gives -33 with the flag but 0 without it. For -3, -1 the type code moves -1
  // into the first parameter, which SPIDX_FIXED refuses. An unknown code such as -7 fails with
  // -318.
  struct Case {
    double g1, g2, g3;
    int verify;
    int rc;
    int32_t type;
  } cases[] = {
      {3, 9, 0, 1, 0, SPIDX_GRID},
      {3, 8, 0, 1, -33, SPIDX_GRID},
      {3, 8, 0, 0, 0, SPIDX_GRID},
      {0, 1, 0, 1, -317, SPIDX_DBTUNE},
      {0, 1, 0, 0, 0, SPIDX_DBTUNE},
      {-3, -1, 0, 1, -317, SPIDX_FIXED},
      {-7, 0, 0, 1, -318, SPIDX_INVALID},
  };
  for (const Case& c : cases) {
    LAYER layer{};
    layer.grid_size1 = c.g1;
    layer.grid_size2 = c.g2;
    layer.grid_size3 = c.g3;
    // The layer only borrows the reference, which is shared by every case and freed once after the
    // loop.
    layer.coordref = ref;
    int32_t type = 99;
    double p1, p2, p3;
    EXPECT_EQ(GVS_layerinfo_get_spatial_index(&layer, &type, &p1, &p2, &p3, c.verify), c.rc) << c.g1 << " " << c.g2;
    // The type is expected in failing rows too, so it must be stored even when verification
    // refuses the parameters.
    EXPECT_EQ(type, c.type) << c.g1;
    int32_t only = 99;
    GVS_layerinfo_get_spatial_index_type(&layer, &only);
    EXPECT_EQ(only, c.type) << c.g1;
  }
  GmCoordRefFree(ref);
}

}  // namespace
