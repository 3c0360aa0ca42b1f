// Spatial filters of layer queries on the private cluster: the envelope predicate answered by
// the spatial index, the search shape's constructor by the envelope's form, every search
// method against gm81's method table, the grid order with the caller's by clause, the id
// filter, and a failing exact test that ends the fetch instead of dropping the row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli/rewrite/db2_rewrite.h"
#include "server/svrsys/layer/prepared_texts.h"
#include "server/svrsys/layer/query_fixture.h"
#include "svrsys/layer/layer_fetch_buffers.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_spatial_filter.h"
#include "system/gvb_status.h"

namespace {

using query_test::hex;
using query_test::Query;

// Tests here store shapes at known coordinates, run a layer query with search filters over them
// and compare the row ids that come back, or the status that stops it. start() describes,
// constrains and executes, fetch_all() drains the rows, and last_select() recovers the SQL text
// that was prepared. A filter only borrows its FilterShape, so the shape has to live until the
// last fetch. This constant is the envelope with its minimum 1 above its maximum 0, passed where
// no window is to narrow the rows before the exact test.
constexpr int32_t kNoEnvelope[4] = {1, 1, 0, 0};

// A filter shape in system units, owned by the test.
struct FilterShape {
  GmShape* shape = nullptr;
  FilterShape(int entity, std::vector<GmPoint> points) {
    GmShapeCreate(nullptr, &shape);
    GmsShapeAllocate(shape, static_cast<int32_t>(points.size()), 0, 0);
    for (size_t i = 0; i < points.size(); ++i) shape->pts[i] = points[i];
    // numofpts is set by hand after the copy, and the entity with it, so that the two calls below
    // work on a filled shape.
    shape->numofpts = static_cast<int32_t>(points.size());
    shape->entity = static_cast<int16_t>(entity);
    GmsShapeSetActive(shape);
    GmsNvelop(shape);
  }
  // The destructor frees the shape, so a copy would free the same pointer twice.
  FilterShape(const FilterShape&) = delete;
  ~FilterShape() { GmShapeFree(shape); }
};

// The first corner is repeated at the end because an area's ring must be closed. square(0, 0, 100,
// 100) gives (0,0), (0,100), (100,100), (100,0), (0,0), which is clockwise with y pointing up.
std::vector<GmPoint> square(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
}
// Turns GmPoint values into the coordinate pairs that gsetest::build takes, so that one square()
// can serve both as a stored row and as a filter.
std::vector<std::pair<int32_t, int32_t>> pairs(const std::vector<GmPoint>& points) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const GmPoint& p : points) out.push_back({p.x, p.y});
  return out;
}

// Zero-filled first, so fields not named here, such as fid, start at 0. The result points at the
// shape and the relation text without owning them. shape may be null when the caller turns the
// entry into another filter type, as the id filter test does.
GVS_SEARCH_FILTER filter_of(GmShape* shape, int method, int truth, const char* table, const char* relation = nullptr) {
  GVS_SEARCH_FILTER f{};
  std::snprintf(f.table, sizeof f.table, "%s", table);
  std::snprintf(f.column, sizeof f.column, "SHAPE");
  f.filter_type = GV_SHAPE_FILTER;
  f.shape = shape;
  f.method = method;
  f.truth = truth;
  // The field is a plain char*, while callers pass string literals such as "TOUCHES", so the text
  // must not be written through this pointer.
  f.relation_text = const_cast<char*>(relation);
  return f;
}

// Fixture that owns the two fetch buffers and the unit reference. A test creates its table and
// layer first, then calls start(), which binds the buffers, then fetch_all(); start() may be
// called again on the same stream.
class SpatialFilter : public query_test::QueryTest {
 protected:
  // Receives the SHAPE column of each fetched row, so it holds one row at a time and the next
  // fetch overwrites it.
  GmShape* current = nullptr;
  char name[64] = {};

  void SetUp() override {
    query_test::QueryTest::SetUp();
    // Layers of these tests use a reference whose coordinates are the system units.
    sql("INSERT INTO db2gse.gse_spatial_ref VALUES (2, 'unit', 0, 0, 1, 0, 1, 0, 1, 1)");
    GmShapeCreate(nullptr, &current);
    // Drops the texts prepared so far, so that last_select() can find only statements of the
    // running test.
    g_prepared.clear();
  }
  void TearDown() override {
    query_test::QueryTest::TearDown();
    GVS_comp_feature_free(current);
    GmShapeFree(current);
  }
  // A point at (100 i + 50, 100 j + 50) for i, j below n, id 1000 i + j; layer 3 GVB.SITES.
  void unit_layer(int id, const std::string& table, int eflags) {
    add_layer(id, "GVB", table, "SHAPE", eflags);
    // Moves the layer to reference 2 from SetUp, with offset 0 and unit 1. A stored coordinate of
    // 250 is then 250 in system units too, and can be compared directly with filter shapes and
    // envelopes.
    sql("UPDATE gvb.layers SET srid = 2 WHERE layer_id = " + std::to_string(id));
    layer_test::layer_tables().insert("GVB." + table);
  }
  // Row i = 2, j = 3 is the point (250, 350) with id 2003 and name 's2003'. The ids stay distinct
  // as long as n is at most 1000. All rows go into one INSERT, so n must be at least 1 for the
  // VALUES list to be valid.
  void point_grid(int n) {
    sql("CREATE TABLE gvb.sites (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER)");
    unit_layer(3, "SITES", 2);
    std::string values;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        gsetest::Built b = gsetest::build({"p", GM_POINT, {{100 * i + 50, 100 * j + 50}}}, 2);
        values += std::string(values.empty() ? "" : ",") + "('s" + std::to_string(1000 * i + j) +
                  "', db2gse.pointfromgvb(" + hex(b.with_trailer()) + ", NULL), " + std::to_string(1000 * i + j) + ")";
      }
    // The index is built after the rows are in, and ANALYZE then gives the planner statistics. The
    // plan check of the envelope test depends on sites_ix being there.
    sql("INSERT INTO gvb.sites VALUES " + values + "; CREATE INDEX sites_ix ON gvb.sites USING gist (shape); ANALYZE gvb.sites");
  }
  // Builds and describes the query, sets the filters, executes; the caller's values bound.
  int start(Query& q, std::vector<GVS_SEARCH_FILTER>& filters, const int32_t envelope[4], int16_t* count,
            std::vector<void*>& values) {
    // Loops call start() once per case on the same stream, so the previous query is closed before
    // the next one is initialised.
    DB_stream_close(stream, 0, 0);
    // The filters stay on the stream across a close without its free flag, but the caller's
    // array of the last case is gone: the stream forgets it, as a caller would make it.
    stream->filter_count = 0;
    stream->filters = nullptr;
    int status = DB_stream_init_query_layer(stream, &q.info, nullptr, nullptr, nullptr);
    DB_COLUMN_DEF* defs = nullptr;
    if (status == 0) status = DB_stream_describe_sql(stream, nullptr, count, &defs, nullptr);
    if (status != 0) return status;
    values.assign(static_cast<size_t>(*count), nullptr);
    // The slots follow the described column order: the shape column goes to `current`, any other
    // column to `name`. Two non-shape columns would therefore share one buffer, which does no harm
    // while tests look only at ids.
    for (int i = 0; i < *count; ++i) values[i] = defs[i].column_type == SB_COLUMN_SHAPE ? static_cast<void*>(current) : name;
    // The column definitions come back as a heap array that the caller has to free; they are not
    // needed once the slots are assigned.
    std::free(defs);
    // Filters name their layer, so they are set after the query has been initialised and before it
    // is executed. The stream keeps using the caller's array, so `filters` must outlive the
    // fetches.
    status = DB_stream_set_spatial_constraints(stream, static_cast<int16_t>(filters.size()), filters.data(), envelope, 0);
    if (status != 0) return status;
    return DB_stream_execute_query(stream, 0, 0, values.data());
  }
  // Every row id until -4 (or the failure, recorded in `end`).
  std::vector<int32_t> fetch_all(std::vector<void*>& values, int* end = nullptr) {
    std::vector<int32_t> ids;
    std::vector<int16_t> indicators(values.size() + 1);
    int32_t id = 0;
    int status;
    while ((status = DB_stream_fetch_row(stream, 0, values.data(), indicators.data(), nullptr, &id)) == 0)
      ids.push_back(id);
    // Without `end`, a failure looks just like a short result. Tests that care pass it and compare
    // with -4, the status for no more rows.
    if (end) *end = status;
    return ids;
  }
  // Searches from the newest text backwards and skips statements without the envelope predicate.
  // Returns an empty string when no such statement was prepared, for example after a query with
  // kNoEnvelope.
  std::string last_select() const {
    for (auto it = g_prepared.rbegin(); it != g_prepared.rend(); ++it)
      if (it->find("EnvelopesIntersect") != std::string::npos) return *it;
    return "";
  }
};

TEST_F(SpatialFilter, EnvelopeQueryReturnsTheRowsMeetingTheWindowThroughTheIndex) {
  point_grid(30);
  FilterShape window(GM_AREA, square(200, 200, 450, 480));
  std::vector<GVS_SEARCH_FILTER> filters{filter_of(window.shape, SM_ENVP, 1, "GVB.SITES")};
  const int32_t envelope[4] = {200, 200, 450, 480};
  Query q({"NAME", "SHAPE"}, {"SITES"}, "gv_row_id >= 0");
  int16_t count = 0;
  std::vector<void*> values;
  ASSERT_EQ(start(q, filters, envelope, &count, values), 0) << stream->xerr.message;
  // Two columns are reported although the statement also selects GV_ROW_ID: the row id is fetched
  // through its own argument and is not counted among the caller's columns.
  EXPECT_EQ(count, 2);
  int end = 0;
  std::vector<int32_t> ids = fetch_all(values, &end);
  EXPECT_EQ(end, -4) << stream->xerr.message;
  std::sort(ids.begin(), ids.end());
  // The expectation is computed from the grid formula. For x the values 250, 350 and 450 qualify,
  // 450 lying exactly on the window's edge, and for y the same three, so i and j run from 2 to 4
  // and nine ids from 2002 to 4004 remain.
  std::vector<int32_t> expected;
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 30; ++j)
      if (100 * i + 50 >= 200 && 100 * i + 50 <= 450 && 100 * j + 50 >= 200 && 100 * j + 50 <= 480)
        expected.push_back(1000 * i + j);
  EXPECT_EQ(ids, expected);

  const std::string text = last_select();
  EXPECT_EQ(text, "select  NAME,  SHAPE..Points SHAPE  , GVB.SITES.GV_ROW_ID from  " + dbname +
                      ".GVB.SITES  where (gv_row_id >= 0) and  DB2GSE.EnvelopesIntersect( DB2GSE.PolyFromGvb(cast (? "
                      "as blob(1m)),cast (NULL as varchar(255))),GVB.SITES.SHAPE) = 1 ");
  // The same statement as the database plans it, with the search shape as its parameter.
  gvbcli::RewrittenSql translated = gvbcli::rewrite_db2_sql(text);
  ASSERT_EQ(translated.statements.size(), 1u) << translated.error;
  const DB_SEARCH_STATE* s = stream->query->search;
  // The blob is binary and may contain zero bytes, so it is copied by its length and not as a C
  // string.
  std::string blob(reinterpret_cast<const char*>(s->blob), static_cast<size_t>(s->blob_length));
  // With enable_seqscan off the planner falls back to a sequential scan only when it has no other
  // path. A plan without "Seq Scan" therefore shows that the translated predicate can use the
  // index, whatever the table's size.
  std::string plan = sql("SET enable_seqscan = off; PREPARE win(bytea) AS " + translated.statements[0] +
                         "; EXPLAIN EXECUTE win(" + hex(blob) + ")");
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
  // Guards the check above, which an empty or failed plan text would pass as well.
  EXPECT_NE(plan.find("Scan"), std::string::npos) << plan;
}

// Window after window on one stream: the statement of the same text is kept, only the search
// shape changes; a window of another form gets its own text.
TEST_F(SpatialFilter, WindowAfterWindowOnOneStream) {
  point_grid(5);
  FilterShape window(GM_AREA, square(0, 0, 10000, 10000));
  std::vector<GVS_SEARCH_FILTER> filters{filter_of(window.shape, SM_ENVP, 1, "GVB.SITES")};
  Query q({"NAME", "SHAPE"}, {"SITES"});
  int16_t count = 0;
  std::vector<void*> values;
  const int32_t first[4] = {0, 0, 100, 100};
  ASSERT_EQ(start(q, filters, first, &count, values), 0) << stream->xerr.message;
  EXPECT_EQ(fetch_all(values), std::vector<int32_t>{0});
  // Each window holds one grid point: (450, 450) is 4004, (150, 450) is 1004 and (450, 50) is
  // 4000. The third window has no size and so needs the point constructor; the fourth goes back to
  // the area form and to the first window's values.
  struct Next {
    int32_t envelope[4];
    std::vector<int32_t> ids;
  } windows[] = {{{400, 400, 500, 500}, {4004}}, {{140, 440, 160, 460}, {1004}}, {{450, 50, 450, 50}, {4000}},
                 {{0, 0, 100, 100}, {0}}};
  for (const Next& w : windows) {
    // The query is neither closed nor described again here: new constraints and a new execute are
    // enough, and the bound values stay the same.
    ASSERT_EQ(DB_stream_set_spatial_constraints(stream, 1, filters.data(), w.envelope, 0), 0);
    ASSERT_EQ(DB_stream_execute_query(stream, 0, 0, values.data()), 0) << stream->xerr.message;
    EXPECT_EQ(fetch_all(values), w.ids) << w.envelope[0] << "," << w.envelope[1];
  }
  // Executed again before the end of its rows: the open cursor is closed first.
  ASSERT_EQ(DB_stream_set_spatial_constraints(stream, 1, filters.data(), first, 0), 0);
  ASSERT_EQ(DB_stream_execute_query(stream, 0, 0, values.data()), 0);
  int16_t indicators[2];
  int32_t id = -1;
  // Reads one row and stops before -4 has been returned, which leaves the cursor open for the
  // execute below.
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &id), 0);
  const int32_t second[4] = {400, 400, 500, 500};
  ASSERT_EQ(DB_stream_set_spatial_constraints(stream, 1, filters.data(), second, 0), 0);
  ASSERT_EQ(DB_stream_execute_query(stream, 0, 0, values.data()), 0);
  EXPECT_EQ(fetch_all(values), std::vector<int32_t>{4004});
}

TEST_F(SpatialFilter, ZeroSizeEnvelopeUsesThePointZeroWidthTheLine) {
  point_grid(5);
  // Zero width at x = 250 with y from 150 to 350 meets 2001, 2002 and 2003. Zero height at y = 350
  // with x from 50 to 250 meets 3, 1003 and 2003. The last window, 120 by 20, has a real area and
  // meets 0 and 1000.
  struct Case {
    int32_t envelope[4];
    const char* constructor;
    std::vector<int32_t> ids;
  } cases[] = {
      {{250, 250, 250, 250}, "PointFromGvb", {2002}},
      {{250, 150, 250, 350}, "LineFromGvb", {2001, 2002, 2003}},
      {{50, 350, 250, 350}, "LineFromGvb", {3, 1003, 2003}},
      {{40, 40, 160, 60}, "PolyFromGvb", {0, 1000}},
  };
  for (const Case& c : cases) {
    // The filter shape covers the whole grid, whose largest coordinate is 450, so only the
    // envelope can narrow the rows.
    FilterShape window(GM_AREA, square(0, 0, 10000, 10000));
    std::vector<GVS_SEARCH_FILTER> filters{filter_of(window.shape, SM_ENVP, 1, "GVB.SITES")};
    Query q({"NAME", "SHAPE"}, {"SITES"});
    int16_t count = 0;
    std::vector<void*> values;
    g_prepared.clear();
    ASSERT_EQ(start(q, filters, c.envelope, &count, values), 0) << stream->xerr.message;
    std::vector<int32_t> ids = fetch_all(values);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.constructor;
    EXPECT_NE(last_select().find(std::string("DB2GSE.") + c.constructor + "(cast (? as blob(1m))"), std::string::npos)
        << last_select();
  }
}

// Areas around the filter rectangle (100, 100)-(300, 300), and what each method keeps: the rows
// that gm81's method table lets through (README of platform/gm).
TEST_F(SpatialFilter, EachSearchMethodDropsTheRowsItsTableExcludes) {
  sql("CREATE TABLE gvb.parcels (name VARCHAR(20), shape db2gse.st_polygon, gv_row_id INTEGER)");
  unit_layer(6, "PARCELS", 16);
  const std::vector<std::vector<GmPoint>> parcels{
      square(0, 0, 100, 100),      // 1 touches a corner
      square(150, 150, 250, 250),  // 2 inside the interior
      square(200, 200, 400, 400),  // 3 overlaps
      square(500, 500, 600, 600),  // 4 apart
      square(0, 0, 400, 400),      // 5 contains the filter
      square(100, 100, 300, 300),  // 6 the same
      square(300, 100, 400, 200),  // 7 shares part of an edge
  };
  for (size_t i = 0; i < parcels.size(); ++i) {
    gsetest::Built b = gsetest::build({"a", GM_AREA, pairs(parcels[i])}, 2);
    sql("INSERT INTO gvb.parcels VALUES ('p', db2gse.polyfromgvb(" + hex(b.with_trailer()) + ", NULL), " +
        std::to_string(i + 1) + ")");
  }
  FilterShape filter(GM_AREA, square(100, 100, 300, 300));
  const int32_t window[4] = {100, 100, 300, 300};
  struct Case {
    int method, truth;
    const char* relation;
    // Cases with truth 0 ask for rows that fail the test, so they run without a window. Row 4 lies
    // at 500 to 600, and an envelope of 100 to 300 would remove it before the method could accept
    // it.
    bool envelope;
    // Ids are the parcel numbers above. SM_PC keeps 5 and 6, which contain the filter, and SM_SC
    // keeps 2 and 6, which lie within it; their NO_ET forms lose 6, whose edges coincide with the
    // filter's. For SM_AI the lists of truth 1 and truth 0 together make up all seven rows.
    std::vector<int32_t> ids;
  } cases[] = {
      {SM_ENVP, 1, nullptr, true, {1, 2, 3, 5, 6, 7}},
      {SM_ENVP, 0, nullptr, false, {4}},
      {SM_COMMON, 1, nullptr, true, {6, 7}},
      {SM_ET_OR_AI, 1, nullptr, true, {1, 2, 3, 5, 6, 7}},
      {SM_AI, 1, nullptr, true, {2, 3, 5, 6}},
      {SM_AI, 0, nullptr, false, {1, 4, 7}},
      {SM_AI_NO_ET, 1, nullptr, true, {2, 5}},
      {SM_PC, 1, nullptr, true, {5, 6}},
      {SM_SC, 1, nullptr, true, {2, 6}},
      {SM_PC_NO_ET, 1, nullptr, true, {5}},
      {SM_SC_NO_ET, 1, nullptr, true, {2}},
      {SM_IDENTICAL, 1, nullptr, true, {6}},
      {SM_CBM, 1, "TOUCHES", true, {1, 7}},
  };
  for (const Case& c : cases) {
    std::vector<GVS_SEARCH_FILTER> filters{filter_of(filter.shape, c.method, c.truth, "GVB.PARCELS", c.relation)};
    Query q({"NAME", "SHAPE"}, {"PARCELS"});
    int16_t count = 0;
    std::vector<void*> values;
    ASSERT_EQ(start(q, filters, c.envelope ? window : kNoEnvelope, &count, values), 0) << stream->xerr.message;
    int end = 0;
    std::vector<int32_t> ids = fetch_all(values, &end);
    EXPECT_EQ(end, -4);
    // These queries have no by clause, so the order of the rows is not fixed and the ids are
    // sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << "method " << c.method << " truth " << c.truth;
  }
}

TEST_F(SpatialFilter, GridOrderKeepsTheCallersByClause) {
  point_grid(4);
  // The twin lies exactly on point 2001, so x and y tie and only the caller's name order can
  // separate the two rows.
  gsetest::Built twin = gsetest::build({"p", GM_POINT, {{250, 150}}}, 2);
  sql("INSERT INTO gvb.sites VALUES ('zz', db2gse.pointfromgvb(" + hex(twin.with_trailer()) + ", NULL), 7001)");
  FilterShape window(GM_AREA, square(100, 100, 300, 300));
  std::vector<GVS_SEARCH_FILTER> filters{filter_of(window.shape, SM_ENVP_BY_GRID, 1, "GVB.SITES")};
  const int32_t envelope[4] = {100, 100, 300, 300};
  // By name descending alone the ids would be 7001, 2002, 2001, 1002, 1001. The expected list
  // differs from that, so it shows that the grid keys come first and the name only breaks ties.
  Query q({"NAME", "SHAPE"}, {"SITES"}, "", "order by name desc");
  int16_t count = 0;
  std::vector<void*> values;
  ASSERT_EQ(start(q, filters, envelope, &count, values), 0) << stream->xerr.message;
  std::vector<int32_t> ids = fetch_all(values);
  // By x, then y, then the caller's name descending (the twin 'zz' before 's2001').
  EXPECT_EQ(ids, (std::vector<int32_t>{1001, 1002, 7001, 2001, 2002}));
  // The caller's own "order by" words are taken off and the remaining keys are appended after Xmin
  // and Ymin, so the statement has a single by clause.
  const std::string text = last_select();
  EXPECT_NE(text.find(" order by GVB.SITES.SHAPE..Xmin,GVB.SITES.SHAPE..Ymin,  name desc"), std::string::npos) << text;
}

TEST_F(SpatialFilter, AnIdFilterIsRefusedAtExecution) {
  point_grid(2);
  FilterShape window(GM_AREA, square(0, 0, 100, 100));
  std::vector<GVS_SEARCH_FILTER> filters{filter_of(window.shape, SM_AI, 1, "GVB.SITES"),
                                         filter_of(nullptr, SM_AI, 1, "GVB.SITES")};
  // filter_of makes shape filters, so the type is changed afterwards. The first filter stays an
  // ordinary shape filter, which leaves the second as the cause of the refusal.
  filters[1].filter_type = GV_ID_FILTER;
  filters[1].fid = 3;
  const int32_t envelope[4] = {0, 0, 100, 100};
  Query q({"NAME", "SHAPE"}, {"SITES"});
  int16_t count = 0;
  std::vector<void*> values;
  EXPECT_EQ(start(q, filters, envelope, &count, values), GVS_INVALID_FILTER_TYPE);
}

TEST_F(SpatialFilter, FiltersOfAnotherLayerOrOfNoneAreRefused) {
  point_grid(2);
  FilterShape window(GM_AREA, square(0, 0, 100, 100));
  Query q({"NAME", "SHAPE"}, {"SITES"});
  // Calls the steps directly instead of start(), so that the status checked below is that of
  // setting the constraints and the query is never executed.
  ASSERT_EQ(DB_stream_init_query_layer(stream, &q.info, nullptr, nullptr, nullptr), 0);
  std::vector<GVS_SEARCH_FILTER> other{filter_of(window.shape, SM_AI, 1, "GVB.CITIES")};
  EXPECT_EQ(DB_stream_set_spatial_constraints(stream, 1, other.data(), kNoEnvelope, 0), -24);
  EXPECT_EQ(stream->filter_count, 0) << "a refused set changes nothing";
  Query notes({"ID"}, {"NOTES"});
  DB_stream_close(stream, 0, 0);
  ASSERT_EQ(DB_stream_init_query_layer(stream, &notes.info, nullptr, nullptr, nullptr), 0);
  std::vector<GVS_SEARCH_FILTER> unnamed{filter_of(window.shape, SM_AI, 1, "")};
  EXPECT_EQ(DB_stream_set_spatial_constraints(stream, 1, unnamed.data(), kNoEnvelope, 0), DB_FILTER_NO_LAYER);
}

// A feature whose points do not decode fails the exact test with the decode's status: the
// fetch ends there (the row is not silently dropped); a row that fails the test is dropped.
TEST_F(SpatialFilter, AFailingTestEndsTheFetchWithItsStatus) {
  // An overload for BYTEA that returns its argument unchanged. It lets a plain byte column stand
  // in for a shape column, so the test can feed the stream point data that does not decode.
  super_sql("CREATE OR REPLACE FUNCTION db2gse.points(bytea) RETURNS bytea LANGUAGE sql IMMUTABLE AS 'SELECT $1'");
  sql("CREATE TABLE gvb.raw (name VARCHAR(20), shape BYTEA, gv_row_id INTEGER)");
  unit_layer(5, "RAW", 2);
  gsetest::Built inside = gsetest::build({"p", GM_POINT, {{50, 50}}}, 2);
  gsetest::Built outside = gsetest::build({"p", GM_POINT, {{900, 900}}}, 2);
  std::string bad = inside.points;
  unsigned char head[8] = {};
  // The inner call runs first: it writes 40 at the start of head and returns the position behind
  // it, where the outer call writes the entity.
  GVS_encode_varLONG(GM_POINT, GVS_encode_varLONG(40, head));  // 40 points claimed for a feature of one
  // Eight bytes replace eight, so the length of the data stays the same and only the claimed count
  // disagrees with the points that follow.
  bad.replace(0, 8, reinterpret_cast<char*>(head), 8);
  sql("INSERT INTO gvb.raw VALUES ('in', " + hex(inside.points) + ", 1), ('out', " + hex(outside.points) +
      ", 2), ('bad', " + hex(bad) + ", 3), ('late', " + hex(inside.points) + ", 4)");
  FilterShape window(GM_AREA, square(0, 0, 100, 100));
  std::vector<GVS_SEARCH_FILTER> filters{filter_of(window.shape, SM_AI, 1, "GVB.RAW")};
  // The by clause fixes the sequence on which the result depends: 'in' is returned, 'out' at (900,
  // 900) is dropped, 'bad' ends the fetch, and 'late' is not reached although it lies inside the
  // window.
  Query q({"NAME", "SHAPE"}, {"RAW"}, "", "order by gv_row_id");
  int16_t count = 0;
  std::vector<void*> values;
  ASSERT_EQ(start(q, filters, kNoEnvelope, &count, values), 0) << stream->xerr.message;
  int end = 0;
  EXPECT_EQ(fetch_all(values, &end), std::vector<int32_t>{1});
  EXPECT_EQ(end, GVS_INVALID_SHAPE);
  std::vector<int16_t> indicators(values.size());
  int32_t id = 0;
  EXPECT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators.data(), nullptr, &id), -4)
      << "the failed fetch freed the statement";
}

// A shape that cannot be tested names its row and the step that failed in the extended error:
// one that does not decode, and an area whose ring is not closed, across the window's edge so
// that only the relation test can settle it.
TEST_F(SpatialFilter, AnUntestableShapeIsNamedInTheExtendedError) {
  super_sql("CREATE OR REPLACE FUNCTION db2gse.points(bytea) RETURNS bytea LANGUAGE sql IMMUTABLE AS 'SELECT $1'");
  sql("CREATE TABLE gvb.raw (name VARCHAR(20), shape BYTEA, gv_row_id INTEGER)");
  unit_layer(5, "RAW", 8);
  std::string undecodable = gsetest::build({"p", GM_POINT, {{50, 50}}}, 2).points;
  unsigned char head[8] = {};
  GVS_encode_varLONG(GM_POINT, GVS_encode_varLONG(40, head));
  undecodable.replace(0, 8, reinterpret_cast<char*>(head), 8);
  // Four points without the repeated first one leave the ring open. The area runs from 50 to 150
  // and so crosses the window's edge at 100.
  const std::string open = gsetest::build({"a", GM_AREA, {{50, 50}, {150, 50}, {150, 150}, {50, 150}}}, 2).points;
  sql("INSERT INTO gvb.raw VALUES ('undecodable', " + hex(undecodable) + ", 31), ('open', " + hex(open) + ", 47)");
  FilterShape window(GM_AREA, square(0, 0, 100, 100));
  struct Case {
    int32_t row;
    const char* step;
  } cases[] = {{31, "decoding the shape"}, {47, "the relation test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    std::vector<GVS_SEARCH_FILTER> filters{filter_of(window.shape, SM_AI, 1, "GVB.RAW")};
    // The where clause picks a single row, so each case meets only its own shape and the two
    // failures cannot mask each other.
    Query q({"NAME", "SHAPE"}, {"RAW"}, "gv_row_id = " + std::to_string(c.row));
    int16_t count = 0;
    std::vector<void*> values;
    ASSERT_EQ(start(q, filters, kNoEnvelope, &count, values), 0) << stream->xerr.message;
    int end = 0;
    EXPECT_TRUE(fetch_all(values, &end).empty());
    EXPECT_LT(end, 0);
    // A negative status alone would also fit the normal end of rows, so -4 is ruled out
    // separately.
    EXPECT_NE(end, -4);
    EXPECT_EQ(stream->xerr.error_code, end);
    const std::string message = stream->xerr.message;
    // The blank after the number makes the match exact: "feature 31 " does not match a message
    // about row 310.
    EXPECT_NE(message.find("feature " + std::to_string(c.row) + " "), std::string::npos) << message;
    EXPECT_NE(message.find(c.step), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(end)), std::string::npos) << message;
  }
}

TEST_F(SpatialFilter, ResultsOfEachFilterReachTheCaller) {
  point_grid(3);
  FilterShape window(GM_AREA, square(0, 0, 200, 200));
  std::vector<GVS_SEARCH_FILTER> filters{filter_of(window.shape, SM_SC, 1, "GVB.SITES"),
                                         filter_of(window.shape, SM_ENVP, 1, "GVB.SITES")};
  Query q({"NAME", "SHAPE"}, {"SITES"}, "", "order by gv_row_id");
  // The steps of start() are written out because this test passes 1 as the last argument of the
  // constraints, where start() passes 0, and hands a results array to the fetch.
  ASSERT_EQ(DB_stream_init_query_layer(stream, &q.info, nullptr, nullptr, nullptr), 0);
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  ASSERT_EQ(DB_stream_describe_sql(stream, nullptr, &count, &defs, nullptr), 0);
  std::free(defs);
  // Same order as the query's columns, NAME and then SHAPE.
  std::vector<void*> values{name, current};
  const int32_t envelope[4] = {0, 0, 200, 200};
  ASSERT_EQ(DB_stream_set_spatial_constraints(stream, 2, filters.data(), envelope, 1), 0);
  ASSERT_EQ(DB_stream_execute_query(stream, 0, 0, values.data()), 0) << stream->xerr.message;
  int16_t indicators[2];
  // Preset with no bit set: only the hand-over can set the bits checked.
  int32_t results[2] = {0, 0}, id = 0;
  // Ordered by row id, the first row is id 0 at (50, 50), well inside the window of 0 to 200, so
  // both filters accept it.
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, results, &id), 0);
  EXPECT_EQ(id, 0);
  // Results come in the order of the filters: entry 0 belongs to SM_SC and entry 1 to SM_ENVP.
  // Single bits are tested because a result may carry others as well.
  EXPECT_TRUE(results[0] & GM_REL_HOLDS) << results[0];
  EXPECT_TRUE(results[1] & GM_REL_INTERSECT) << results[1];
}

}  // namespace
