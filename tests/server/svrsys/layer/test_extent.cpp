// Layer extents and envelopes on the private cluster: the merge of a running extent into the
// stored one, extent queries over rows, none and the whole layer, the versioned extent under
// its alias, and the system-unit envelopes of inserts, updates, deletes and id lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/svrsys/layer/prepared_texts.h"
#include "server/svrsys/layer/query_fixture.h"
#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_shape_value.h"
#include "system/gvb_status.h"

namespace {

using query_test::hex;
using query_test::Query;

// Both minima of an envelope that holds no point; its maxima are 0. The minimum lies above the
// maximum, so it cannot be mistaken for a real box, and the first real box replaces it: {kEmpty,
// kEmpty, 0, 0} merged with {2, 3, 4, 5} gives {2, 3, 4, 5}.
constexpr double kEmpty = 2147483647.0;

// Catalogue hook that has an id list matched against GV_ROW_ID; 0 reports success.
int row_query_column(DB_INSTANCE*, const REGISTRATION*, char* column) {
  std::strcpy(column, "GV_ROW_ID");
  return 0;
}
// Catalogue hook that names the shape column itself as the row-id column. Ids cannot be compared
// with shapes, so this drives the path on which no extent query is prepared.
int spatial_key_column(DB_INSTANCE*, const REGISTRATION*, char* column) {
  std::strcpy(column, "SHAPE");
  return 0;
}

// The fixture's cities lie at (1, 2), (11, 22) and (21, 42) with populations 0, 500, 1000;
// their layer's reference has the false origin (-100, -200) and 1,000 units.
class Extent : public query_test::QueryTest {
 protected:
  // Layer 1, looked up afresh for each test. Nothing here frees it.
  LAYER* cities = nullptr;

  void SetUp() override {
    query_test::QueryTest::SetUp();
    ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &cities), 0);
    // Drops the texts prepared during set-up, so counts and the last text belong to the test's own
    // calls.
    g_prepared.clear();
  }
  void TearDown() override {
    // The hooks are set for the whole process, not for an instance, so one left installed would
    // reach the next test.
    db_set_catalog_hooks(nullptr);
    query_test::QueryTest::TearDown();
  }
  // Turns layer coordinates into the integer system units the envelope calls return, in the order
  // minx, miny, maxx, maxy. For example (11, 22) becomes ((11 + 100) * 1000, (22 + 200) * 1000) =
  // (111000, 222000).
  static std::vector<int32_t> system(double minx, double miny, double maxx, double maxy) {
    auto x = [](double v) { return static_cast<int32_t>((v + 100) * 1000); };
    auto y = [](double v) { return static_cast<int32_t>((v + 200) * 1000); };
    return {x(minx), y(miny), x(maxx), y(maxy)};
  }
  // Counts the prepared texts that ask for a shape's Xmin. A text counts once however often the
  // name occurs in it, so the result is a number of queries.
  size_t extent_queries() const {
    size_t n = 0;
    for (const std::string& t : g_prepared) n += t.find("..Xmin") != std::string::npos;
    return n;
  }
};

// Each case stores an extent in its own layer row, puts the running extent on the stream and asks
// for the merge. Status 0 delivers the merged extent in the output; -1 says there is nothing to
// write.
TEST_F(Extent, RunningExtentMergedIntoTheStoredOne) {
  struct Case {
    const char* name;
    GV_ENVELOPE stored, running;
    // A running side that only meets the stored one already counts as a change: minx 0 against 0
    // gives status 0, although the result equals the stored extent. The result is compared only
    // for status 0.
    int status;
    GV_ENVELOPE result;
  } cases[] = {
      {"inside", {0, 0, 10, 10}, {2, 2, 5, 5}, -1, {}},
      {"touching the boundary", {0, 0, 10, 10}, {0, 2, 5, 5}, 0, {0, 0, 10, 10}},
      {"beyond two sides", {0, 0, 10, 10}, {5, 5, 20, 8}, 0, {0, 0, 20, 10}},
      {"beyond every side", {0, 0, 10, 10}, {-1, -2, 11, 12}, 0, {-1, -2, 11, 12}},
      {"nothing written", {0, 0, 10, 10}, {kEmpty, kEmpty, 0, 0}, -1, {}},
      {"empty stored extent", {kEmpty, kEmpty, 0, 0}, {2, 3, 4, 5}, 0, {2, 3, 4, 5}},
      {"both empty", {kEmpty, kEmpty, 0, 0}, {kEmpty, kEmpty, 0, 0}, 0, {kEmpty, kEmpty, 0, 0}},
  };
  // The cases take ids 21 to 27, so layer information already looked up for one case cannot answer
  // for another.
  int id = 20;
  for (const Case& c : cases) {
    add_layer(++id, "GVB", "CITIES", "SHAPE", 2);
    // The extent has to be in the table before the lookup below, because the merge works on the
    // layer that lookup returns.
    sql("UPDATE gvb.layers SET minx = " + std::to_string(c.stored.minx) + ", miny = " + std::to_string(c.stored.miny) +
        ", maxx = " + std::to_string(c.stored.maxx) + ", maxy = " + std::to_string(c.stored.maxy) +
        " WHERE layer_id = " + std::to_string(id));
    LAYER* layer = nullptr;
    ASSERT_EQ(DB_layer_get_info(instance, nullptr, id, &layer), 0) << c.name;
    stream->layer = layer;
    stream->extent = c.running;
    LAYER out{};
    ASSERT_EQ(DB_layer_update_extent(stream, &out), c.status) << c.name;
    if (c.status != 0) continue;
    EXPECT_EQ(out.layer_id, id) << c.name;
    EXPECT_EQ(out.coordref, nullptr) << "the output never shares the cache's reference";
    EXPECT_DOUBLE_EQ(out.extent.minx, c.result.minx) << c.name;
    EXPECT_DOUBLE_EQ(out.extent.miny, c.result.miny) << c.name;
    EXPECT_DOUBLE_EQ(out.extent.maxx, c.result.maxx) << c.name;
    EXPECT_DOUBLE_EQ(out.extent.maxy, c.result.maxy) << c.name;
  }
  // Without a layer there is no stored extent to merge into. The status is the same -1 as for a
  // running extent that changes nothing, so the status alone does not tell the two apart.
  stream->layer = nullptr;
  LAYER out{};
  EXPECT_EQ(DB_layer_update_extent(stream, &out), -1) << "a stream without a layer";
  EXPECT_EQ(DB_layer_update_extent(stream, nullptr), -1);
}

TEST_F(Extent, ExtentOfRowsOfNoneAndOfTheWholeLayer) {
  sql("CREATE TABLE gvb.empty (shape db2gse.st_point, gv_row_id INTEGER)");
  add_layer(7, "GVB", "EMPTY", "SHAPE", 2);
  LAYER* empty = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 7, &empty), 0);
  struct Case {
    const char* name;
    LAYER* layer;
    const char* where;
    // With 1 the condition is ignored: "pop > 100000" matches no city, yet the result is {1, 2,
    // 21, 42}. It also decides how emptiness is reported: a whole layer without rows gives zeros,
    // a query without rows gives the kEmpty form.
    int whole;
    GV_ENVELOPE result;
  } cases[] = {
      {"some rows", cities, "pop >= 500", 0, {11, 22, 21, 42}},
      {"a WHERE keyword", cities, "  WHERE pop < 500", 0, {1, 2, 1, 2}},
      {"no rows", cities, "pop > 100000", 0, {kEmpty, kEmpty, 0, 0}},
      {"whole layer", cities, "pop > 100000", 1, {1, 2, 21, 42}},
      {"whole empty layer", empty, nullptr, 1, {0, 0, 0, 0}},
      {"empty layer by construct", empty, nullptr, 0, {kEmpty, kEmpty, 0, 0}},
  };
  for (const Case& c : cases) {
    std::string table = std::string("GVB.") + c.layer->table_name;
    Query q({}, {table}, c.where ? c.where : "");
    // The start values of -5 appear in no expected result, so an output the call left alone would
    // fail the comparison.
    GV_ENVELOPE e{-5, -5, -5, -5};
    double zmin = -5, zmax = -5;
    ASSERT_EQ(DB_layer_calculate_envelope(instance, c.layer, q.info.construct, nullptr, c.whole, &e, &zmin, &zmax), 0)
        << c.name;
    EXPECT_DOUBLE_EQ(e.minx, c.result.minx) << c.name;
    EXPECT_DOUBLE_EQ(e.miny, c.result.miny) << c.name;
    EXPECT_DOUBLE_EQ(e.maxx, c.result.maxx) << c.name;
    EXPECT_DOUBLE_EQ(e.maxy, c.result.maxy) << c.name;
    EXPECT_EQ(zmin, 0.0) << c.name;
    EXPECT_EQ(zmax, 0.0) << c.name;
  }
  // A null list of no ids succeeds and leaves the outputs as they were, unlike a query that finds
  // no rows, which writes the empty envelope.
  GV_ENVELOPE untouched{1, 2, 3, 4};
  double z = 9;
  EXPECT_EQ(DB_envelope_get_by_fids(instance, cities, 2, nullptr, 0, &untouched, &z, &z), 0);
  EXPECT_EQ(untouched.maxy, 4);
  EXPECT_EQ(z, 9);
}

// Data id 5 holds the keys 1, 3 and 3 again; key 2 belongs to data id 6 and must stay out. The
// repeated key cannot alter a minimum or maximum.
TEST_F(Extent, ExtentOfTheRowsOfALogFile) {
  sql("CREATE TABLE gvb.gvb_logfile_data (logfile_data_id INTEGER, gvb_row_id INTEGER);"
      "INSERT INTO gvb.gvb_logfile_data VALUES (5, 1), (5, 3), (5, 3), (6, 2)");
  LOGFILE log{};
  std::strcpy(log.logfile_name, "GVB.LF1");
  log.logfile_data_id = 5;
  log.flags = 4;  // keyed by feature id
  std::strcpy(log.registration.owner, "GVB");
  std::strcpy(log.registration.table_name, "CITIES");
  Query all({}, {"GVB.CITIES"});
  GV_ENVELOPE e{};
  double zmin = 0, zmax = 0;
  ASSERT_EQ(DB_envelope_get_by_logfile(instance, cities, &log, all.info.construct, nullptr, &e, &zmin, &zmax), 0)
      << db_instance_xerr()->message;
  EXPECT_EQ(std::vector<double>({e.minx, e.miny, e.maxx, e.maxy}), std::vector<double>({1, 2, 21, 42}));
  // The condition and the log file must both hold. Cities 1 and 2 have pop below 1000 but only
  // city 1 is in data id 5, so a leak of key 2 would show as a maximum of (11, 22).
  Query some({}, {"GVB.CITIES"}, "pop < 1000");
  ASSERT_EQ(DB_envelope_get_by_logfile(instance, cities, &log, some.info.construct, nullptr, &e, &zmin, &zmax), 0);
  EXPECT_EQ(std::vector<double>({e.minx, e.miny, e.maxx, e.maxy}), std::vector<double>({1, 2, 1, 2}));
  // A log file keyed by a registered row-id column.
  log.flags = 0;
  std::strcpy(log.registration.rowid_column, "POP");
  // The keys are now compared with POP, so data id 5 holds 1, 500 and 500. No city has a
  // population of 1 and city 2 has 500, which leaves the single point (11, 22).
  sql("UPDATE gvb.gvb_logfile_data SET gvb_row_id = 500 WHERE gvb_row_id = 3");
  ASSERT_EQ(DB_envelope_get_by_logfile(instance, cities, &log, all.info.construct, nullptr, &e, &zmin, &zmax), 0);
  EXPECT_EQ(std::vector<double>({e.minx, e.miny, e.maxx, e.maxy}), std::vector<double>({11, 22, 11, 22}));
}

TEST_F(Extent, BadWhereClauseAndMissingTable) {
  Query bad({}, {"GVB.CITIES"}, "pop = = 3");
  GV_ENVELOPE e{};
  double zmin = 0, zmax = 0;
  // The failing statement is printed to standard output, so the capture has to start before the
  // call. Reading it back ends the capture.
  testing::internal::CaptureStdout();
  EXPECT_EQ(DB_layer_calculate_envelope(instance, cities, bad.info.construct, nullptr, 0, &e, &zmin, &zmax), -42);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("SQL Error(SELECT min(GVB.CITIES.SHAPE..Xmin)"),
            std::string::npos)
      << "the whole text is printed";
  // An unknown column gives the same status as the syntax error above.
  Query no_column({}, {"GVB.CITIES"}, "no_such_column = 3");
  EXPECT_EQ(DB_layer_calculate_envelope(instance, cities, no_column.info.construct, nullptr, 0, &e, &zmin, &zmax), -42);
  // The layer information was fetched in SetUp and outlives the table, so the failure comes from
  // the query itself, with a status of its own.
  sql("DROP TABLE gvb.cities");
  Query gone({}, {"GVB.CITIES"});
  EXPECT_EQ(DB_layer_calculate_envelope(instance, cities, gone.info.construct, nullptr, 0, &e, &zmin, &zmax), -20);
}

// With a state the layer's table enters the query as its derived state table, named by its
// alias in the select list too.
TEST_F(Extent, VersionedExtentNamesTheAliasedStateTable) {
  sql("CREATE TABLE gvb.tracks (name VARCHAR(20), shape db2gse.st_linestring, gv_row_id INTEGER);"
      "CREATE TABLE gvb.a7 (name VARCHAR(20), shape db2gse.st_linestring, gv_row_id INTEGER, gvb_state_id INTEGER);"
      "CREATE TABLE gvb.d7 (gvb_deletes_row_id INTEGER, gvb_state_id INTEGER, deleted_at INTEGER)");
  add_layer(4, "GVB", "TRACKS", "SHAPE", 8);
  gsetest::Built old_line = gsetest::build({"old", GM_LINE, {{1, 1}, {5, 9}}}, 1);
  gsetest::Built new_line = gsetest::build({"new", GM_LINE, {{100, 100}, {200, 300}}}, 1);
  // The deletes row (9, 0, 1) hides base row 9 of state 0 as of state 1, and the adds row brings
  // its replacement under the same id. State 1 therefore sees only the new line, the base table
  // only the old one.
  sql("INSERT INTO gvb.tracks VALUES ('old', db2gse.linefromgvb(" + hex(old_line.with_trailer()) + ", NULL), 9);"
      "INSERT INTO gvb.d7 VALUES (9, 0, 1);"
      "INSERT INTO gvb.a7 VALUES ('new', db2gse.linefromgvb(" + hex(new_line.with_trailer()) + ", NULL), 9, 1)");
  LAYER* tracks = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 4, &tracks), 0);
  query_test::StateOneQuery versioned("GVB.TRACKS");
  DB_STATE_QUERY& state = versioned.record;

  Query q({}, {"GVB.TRACKS"}, "TRACKS.name <> 'x'");
  GV_ENVELOPE e{};
  double zmin = 0, zmax = 0;
  ASSERT_EQ(DB_layer_calculate_envelope(instance, tracks, q.info.construct, &state, 1, &e, &zmin, &zmax), 0)
      << db_instance_xerr()->message << g_prepared.back();
  EXPECT_EQ(e.minx, 100);
  EXPECT_EQ(e.miny, 100);
  EXPECT_EQ(e.maxx, 200);
  EXPECT_EQ(e.maxy, 300);
  // The alias carries 7, as the adds and deletes tables do, and not the layer id 4.
  EXPECT_NE(g_prepared.back().find("SELECT min(V__7.SHAPE..Xmin)"), std::string::npos) << g_prepared.back();
  // The whole-layer flag is 0 here, so the condition applies; the row named 'old' passes it.
  ASSERT_EQ(DB_layer_calculate_envelope(instance, tracks, q.info.construct, nullptr, 0, &e, &zmin, &zmax), 0);
  EXPECT_EQ(e.maxx, 5) << "without the state, the base table's row";
}

TEST_F(Extent, EnvelopesOfAnInsertAnUpdateAndADelete) {
  stream->layer = cities;
  DB_STREAM_WRITE* w = db_stream_write(stream);
  ASSERT_NE(w, nullptr);
  DB_COLUMN_DEF defs[2]{};
  defs[0].column_type = SB_COLUMN_STRING;
  defs[1].column_type = SB_COLUMN_SHAPE;
  ASSERT_EQ(db_stream_write_set_definitions(w, 2, defs), 0);
  w->column_count = 2;
  // Zero-based position of the shape among the columns; it selects the entry in both the values
  // and the indicator arrays below.
  w->shape_index = 1;
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  GmsShapeAllocate(shape, 2, 0, 0);
  // These coordinates are already in system units, so they reach the envelope unscaled. The points
  // are not corners in order: the box of (500, 600) and (700, 100) is {500, 100, 700, 600}.
  shape->pts[0] = GmPoint{500, 600};
  shape->pts[1] = GmPoint{700, 100};
  shape->numofpts = 2;
  shape->entity = GM_SIMPLE_LINE;
  GmsShapeSetActive(shape);
  char name[8] = "n";
  void* values[2] = {name, shape};
  // One indicator per column: 2 marks a value that is present, 1 a NULL. In null_shape the name is
  // present and only the shape is NULL, though values still points to one.
  int16_t present[2] = {2, 2}, null_shape[2] = {2, 1};

  int32_t out[4] = {-1, -1, -1, -1}, layer_id = 0;
  ASSERT_EQ(DB_envelope_get_insert(stream, present, values, out, &layer_id), 0);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{500, 100, 700, 600}));
  EXPECT_EQ(layer_id, 1);
  int32_t untouched[4] = {-1, -1, -1, -1};
  layer_id = 0;
  ASSERT_EQ(DB_envelope_get_insert(stream, null_shape, values, untouched, &layer_id), 0);
  EXPECT_EQ(untouched[0], -1) << "a NULL shape writes no envelope";
  EXPECT_EQ(layer_id, 0) << "and no layer id";

  // The update of the rows with pop >= 500, and a new shape that widens their envelope.
  stream->where_clause = strdup("pop >= 500");
  // With no new shape, only the old places of the matching rows count.
  ASSERT_EQ(DB_envelope_get_update(stream, null_shape, values, out, &layer_id), 0) << db_instance_xerr()->message;
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), system(11, 22, 21, 42));
  EXPECT_EQ(layer_id, 1);
  ASSERT_EQ(DB_envelope_get_update(stream, present, values, out, &layer_id), 0);
  // The expected union takes its minima from the new shape and its maxima from the rows, {111000,
  // 222000, 121000, 242000}, which gives {500, 100, 121000, 242000}.
  std::vector<int32_t> rows = system(11, 22, 21, 42);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{500, 100, rows[2], rows[3]}));
  // The stream holds a copy made by strdup, so the old text is freed before the pointer is
  // replaced.
  std::free(stream->where_clause);
  stream->where_clause = strdup("pop > 100000");
  layer_id = 0;
  untouched[0] = -1;
  ASSERT_EQ(DB_envelope_get_update(stream, null_shape, values, untouched, &layer_id), 0);
  EXPECT_EQ(untouched[0], -1) << "no rows and no new shape: nothing to lock";
  EXPECT_EQ(layer_id, 0);

  // Here the caller supplies the rows' envelope in layer coordinates and no query is needed. The
  // call converts it to system units before joining the new shape, so the result equals that of
  // the update above.
  GV_ENVELOPE old{11, 22, 21, 42};
  ASSERT_EQ(DB_envelope_readjust(stream, present, values, &old, out), 0);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{500, 100, rows[2], rows[3]}));

  GV_ENVELOPE row{};
  int32_t key = 2;
  void* key_value = &key;
  layer_id = 0;
  // The row is found by a key column and a pointer to the key's value instead of a condition. Key
  // 2 is the city at (11, 22), and this envelope stays in layer coordinates.
  ASSERT_EQ(DB_envelope_get_rows_update(stream, nullptr, &row, nullptr, &key_value, "GV_ROW_ID", &layer_id), 0);
  EXPECT_EQ(row.minx, 11);
  EXPECT_EQ(row.maxy, 22);
  EXPECT_EQ(layer_id, 1);

  REGISTRATION registration{};
  std::strcpy(registration.owner, "GVB");
  std::strcpy(registration.table_name, "CITIES");
  layer_id = 0;
  // Row 3 is a single point, so its minimum and maximum coincide at (121000, 242000).
  ASSERT_EQ(DB_envelope_get_delete(stream, &registration, 3, out, &layer_id), 0);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), system(21, 42, 21, 42));
  EXPECT_EQ(layer_id, 1);
  EXPECT_EQ(DB_envelope_get_delete(stream, &registration, 99, out, &layer_id), DB_EXTENT_NO_ROW);
  // This call still needs the shape, so it comes before the shape itself is freed.
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
}

TEST_F(Extent, AnIdListGoesInQueriesOf150Keys) {
  DB_CATALOG_HOOKS hooks{};
  hooks.registered_table_get_row_query_column = row_query_column;
  db_set_catalog_hooks(&hooks);
  REGISTRATION registration{};
  std::strcpy(registration.owner, "GVB");
  std::strcpy(registration.table_name, "CITIES");
  // 301 keys: the first query holds city 1, the second none, the third city 3.
  std::vector<int32_t> ids{1};
  // The filler keys 1000 to 1148 and 2000 to 2149 match no city. Key 1 with 149 fillers fills the
  // first query, 150 fillers the second, and key 3 is left alone in the third.
  for (int i = 0; i < 149; ++i) ids.push_back(1000 + i);
  for (int i = 0; i < 150; ++i) ids.push_back(2000 + i);
  ids.push_back(3);
  ASSERT_EQ(ids.size(), 301u);
  int32_t out[4] = {};
  g_prepared.clear();
  ASSERT_EQ(DB_envelope_get_id_list(stream, &registration, cities, ids.data(), 301, out), 0) << stream->xerr.message;
  // 301 keys make 150 + 150 + 1. One key fewer would need only two queries.
  EXPECT_EQ(extent_queries(), 3u);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), system(1, 2, 21, 42)) << "the empty middle query changes nothing";

  // An empty list writes the empty envelope, whereas DB_envelope_get_by_fids leaves its outputs
  // alone for no ids.
  ASSERT_EQ(DB_envelope_get_id_list(stream, &registration, cities, nullptr, 0, out), 0);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{2147483647, 2147483647, 0, 0}));

  hooks.registered_table_get_row_query_column = spatial_key_column;
  db_set_catalog_hooks(&hooks);
  // Forgets the three queries counted above, which would otherwise hide that none is prepared now.
  g_prepared.clear();
  ASSERT_EQ(DB_envelope_get_id_list(stream, &registration, cities, ids.data(), 301, out), 0);
  EXPECT_EQ(extent_queries(), 0u) << "ids matched against the shapes: nothing is asked";
  EXPECT_EQ(out[0], 2147483647);
}

}  // namespace
