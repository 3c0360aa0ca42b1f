// Stream write support: feature ids (from the caller's callback and by row id, where only a
// missing row means "no feature id"), the log-file upkeep through the catalogue's log-file
// operations, the raster column of a stream, the block insert statement, the geometry type code
// table and the decoding of a shape's points buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "server/svrsys/svrsys_fixture.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_stream.h"
#include "gm/gm81.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_hooks.h"
#include "svrsys/layer/layer_stream_write.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"

namespace {

// A code is a base for the entity type plus 1 for measures and 2 for z values: entity 8 has base
// 16, so with both it is 19. Type 0 shares the point codes, and 3, which is no single type, shares
// the base 24 of entity 264.
TEST(GeometryTypeCodes, ByEntityTypeAndZAndMFlags) {
  struct Case {
    int entity, plain, m, z, zm;
  } cases[] = {{0, 4, 5, 6, 7},     {1, 4, 5, 6, 7},     {2, 12, 13, 14, 15}, {4, 12, 13, 14, 15},
               {8, 16, 17, 18, 19}, {257, 8, 9, 10, 11}, {258, 20, 21, 22, 23}, {260, 20, 21, 22, 23},
               {264, 24, 25, 26, 27}, {3, 24, 25, 26, 27}};
  for (const Case& c : cases) {
    // The arguments are the z flag, the measure flag and then the entity type, so the second check
    // sets measures alone.
    EXPECT_EQ(S_geometry_type_code(0, 0, c.entity), c.plain) << c.entity;
    EXPECT_EQ(S_geometry_type_code(0, 1, c.entity), c.m) << c.entity;
    EXPECT_EQ(S_geometry_type_code(1, 0, c.entity), c.z) << c.entity;
    EXPECT_EQ(S_geometry_type_code(1, 1, c.entity), c.zm) << c.entity;
  }
}

// A points buffer: point count and entity type padded to 8 bytes, a compressed feature with a
// body of four bytes, then the trailer: the flags and the values in gm81's portable encoding.
std::vector<unsigned char> points_buffer(int32_t points, int32_t entity, const char* flags,
                                         const std::vector<double>& values = {}, int32_t srid = 0) {
  std::vector<unsigned char> bytes(8, 0);
  // The inner call runs first and returns the place after the point count, where the outer call
  // writes the entity type. The rest of the 8 bytes stays zero.
  GVS_encode_varLONG(entity, GVS_encode_varLONG(points, bytes.data()));
  // Eight bytes of head and four of body; the head begins with the body length 4, written next.
  // The flags therefore start at offset 8 + 12 = 20.
  std::vector<unsigned char> feature(12, 0);
  GVS_encode_varLONG(4, feature.data());
  bytes.insert(bytes.end(), feature.begin(), feature.end());
  bytes.insert(bytes.end(), flags, flags + std::strlen(flags));
  // Flags shorter than three characters get no trailer, which is how the damaged-buffer check
  // builds its short value.
  if (std::strlen(flags) == 3) {
    // Four bytes for the srid and eight for each double, so ten values take 84 bytes.
    std::vector<char> trailer(4 + 8 * values.size());
    char* cursor = trailer.data();
    // Each put moves the cursor on, so the srid has to be written before the values.
    GmPutInteger(&cursor, GM_ENCODING_PORTABLE, 1, &srid);
    GmPutDouble(&cursor, GM_ENCODING_PORTABLE, static_cast<int32_t>(values.size()), values.data());
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  }
  return bytes;
}

// One parameter record and one indicator array serve all the buffers in turn. Each decode has to
// set the indicators afresh, or a 0 left by an earlier buffer would pass for a value that was
// read.
TEST(ShapeParameters, DecodesTheHeadAndTheTrailer) {
  DB_SHAPE_PARAMETERS p{};
  int32_t indicators[DB_SHAPE_PARAMETER_COUNT];
  // A NULL shape is not an error: the status is 0 and every indicator says NULL.
  EXPECT_EQ(S_decode_shape_parameters(nullptr, -1, &p, indicators), 0);
  for (int32_t i : indicators) EXPECT_EQ(i, -1);

  // An area with z and m: extent, z range, m range, area, length.
  std::vector<unsigned char> bytes =
      points_buffer(5, 8, "111", {1, 2, 3, 4, 10, 11, 20, 21, 4.5, 8.25}, 7);
  DB_POINTS_BUFFER shape{static_cast<int32_t>(bytes.size()), static_cast<int32_t>(bytes.size()), bytes.data()};
  ASSERT_EQ(S_decode_shape_parameters(&shape, 0, &p, indicators), 0);
  for (int32_t i : indicators) EXPECT_EQ(i, 0);
  EXPECT_EQ(p.numpoints, 5);
  EXPECT_EQ(p.srid, 7);
  // Entity 8 with z values and measures: 16 + 2 + 1 = 19.
  EXPECT_EQ(p.geometry_type, 19);
  EXPECT_EQ(p.xmin, 1.0);
  EXPECT_EQ(p.ymax, 4.0);
  EXPECT_EQ(p.zmax, 11.0);
  EXPECT_EQ(p.mmin, 20.0);
  EXPECT_EQ(p.area, 4.5);
  EXPECT_EQ(p.length, 8.25);

  // A line without z or m has an extent and a length; a point only its extent.
  bytes = points_buffer(2, 4, "001", {1, 2, 3, 4, 2.5}, 3);
  // The first member is 0 here and the decode still succeeds, so the length must come from the
  // second.
  shape = {0, static_cast<int32_t>(bytes.size()), bytes.data()};
  ASSERT_EQ(S_decode_shape_parameters(&shape, 0, &p, indicators), 0);
  EXPECT_EQ(p.geometry_type, 12);
  EXPECT_EQ(p.length, 2.5);
  // Index 7 lies in the z and measure ranges, 11 is the area and 12 the length; a line without z
  // or measures has the last of these alone.
  EXPECT_EQ(indicators[7], -1);
  EXPECT_EQ(indicators[11], -1);
  EXPECT_EQ(indicators[12], 0);

  // No points: srid, point count and type; the extent stays NULL.
  bytes = points_buffer(0, 0, "001", {}, 9);
  shape = {0, static_cast<int32_t>(bytes.size()), bytes.data()};
  ASSERT_EQ(S_decode_shape_parameters(&shape, 0, &p, indicators), 0);
  EXPECT_EQ(p.srid, 9);
  // Type 0 falls back to the point code 4.
  EXPECT_EQ(p.geometry_type, 4);
  EXPECT_EQ(indicators[0], 0);
  EXPECT_EQ(indicators[1], 0);
  EXPECT_EQ(indicators[2], 0);
  // Indexes 0 to 2 hold the srid, the point count and the type; from 3 on everything depends on
  // there being points.
  for (int i = 3; i < DB_SHAPE_PARAMETER_COUNT; ++i) EXPECT_EQ(indicators[i], -1) << i;

  // A trailer cut short: what was read keeps its indicator, the rest stays NULL.
  bytes = points_buffer(5, 8, "111", {1, 2, 3, 4, 10, 11, 20, 21, 4.5, 8.25}, 7);
  // Taking off 8 bytes removes the last double, the length. The area before it is complete, so its
  // indicator stays 0 although the call returns -1.
  shape = {0, static_cast<int32_t>(bytes.size()) - 8, bytes.data()};
  EXPECT_EQ(S_decode_shape_parameters(&shape, 0, &p, indicators), -1);
  EXPECT_EQ(indicators[11], 0);
  EXPECT_EQ(indicators[12], -1);

  // Damaged buffers: a trailer beyond the bytes, a compressed feature longer than the buffer,
  // a head that is not a varLONG.
  std::vector<unsigned char> short_trailer = points_buffer(5, 8, "1");
  // The buffer is 8 + 12 + 1 = 21 bytes long and ends inside the flags.
  DB_POINTS_BUFFER cut{0, static_cast<int32_t>(short_trailer.size()), short_trailer.data()};
  EXPECT_EQ(S_decode_shape_parameters(&cut, 0, &p, indicators), -1);
  EXPECT_EQ(indicators[2], -1);
  std::vector<unsigned char> long_body = points_buffer(5, 8, "000");
  // Overwrites the body length at offset 8, where the feature's head begins, with 500 in a buffer
  // of 27 bytes.
  GVS_encode_varLONG(500, long_body.data() + 8);
  DB_POINTS_BUFFER overlong{0, static_cast<int32_t>(long_body.size()), long_body.data()};
  EXPECT_EQ(S_decode_shape_parameters(&overlong, 0, &p, indicators), -1);
  unsigned char endless[2] = {0xff, 0xff};
  DB_POINTS_BUFFER broken{0, 2, endless};
  EXPECT_EQ(S_decode_shape_parameters(&broken, 0, &p, indicators), -1);
  EXPECT_EQ(indicators[1], -1);
}

// ---- the catalogue's log-file and raster-column operations, recorded ----

struct Recorded {
  // Holds the last batch alone, since each call replaces it.
  std::vector<int> ids;
  std::vector<std::pair<std::string, std::string>> queries;  // join, condition
  std::map<std::string, RASTERCOLUMN> rasters;               // by upper-case table
  // The default equals the mask find_raster asks for, so access is granted unless a test asks for
  // another bit.
  int32_t privileges = 2;
};
// The hooks have no argument for test data, so they write through this pointer, which SetUp aims
// at the fixture's own record.
Recorded* g = nullptr;

// Accepts descriptor 9 and refuses others with -45, which lets a test see a log failure come back
// through the stream code.
int record_ids(DB_INSTANCE*, int descriptor, const int* ids, int count) {
  if (descriptor != 9) return -45;
  g->ids.assign(ids, ids + count);
  return 0;
}
// A null join or condition is stored as "(none)", so it can be told apart from an empty string.
int record_query(DB_INSTANCE*, int descriptor, const char*, const char* join, const char* condition) {
  if (descriptor != 9) return -45;
  g->queries.emplace_back(join ? join : "(none)", condition ? condition : "(none)");
  return 0;
}
// The key is looked up with count first, because indexing the map with an unknown table would add
// an empty raster column to it.
int raster_by_name(DB_INSTANCE*, void*, const char* table, const char*, const char*, rastercolumn* out) {
  std::string key = svrsys_test::upper(table);
  if (!g->rasters.count(key)) return DB_NO_RASTER_COLUMN;
  out->column = g->rasters[key];
  return 0;
}
// Overwrites whatever the record held, so the privileges field alone decides the outcome of a
// permission check.
int raster_permissions(const char*, rastercolumn* record) {
  record->column.privileges = g->privileges;
  return 0;
}
// Matches on the qualified upper-case name. One table answers -220 as unregistered and one has no
// flags; any other name is registered with flag 0x40.
int32_t registration_of(void*, const char* name, REGISTRATION* out) {
  std::string key = svrsys_test::upper(name);
  *out = REGISTRATION{};
  if (key == "GVB.UNREGISTERED") return -220;
  out->object_flags = key == "GVB.PLAIN" ? 0 : 0x40;
  return 0;
}
// The answer depends on both arguments, so a test can see that they arrive: layer 3 with a count
// of 10 gives 1010, any other layer -20.
int32_t new_ids(void*, int32_t layer, int32_t count) { return layer == 3 ? 1000 + count : -20; }

// Fixture with a bare stream that was never prepared. Tests fill the stream's fields by hand and
// call the support functions directly, and the hooks record what reaches the catalogue.
class StreamWrite : public svrsys_test::InstanceTest {
 protected:
  DB_STREAM* stream = nullptr;
  Recorded recorded;
  // The layer hooks and the callbacks in config are in place before the base SetUp runs; the
  // stream follows because it needs the instance.
  void SetUp() override {
    db_layer_install_hooks();
    config.registration_by_name_fn = registration_of;
    config.fid_range_fn = new_ids;
    svrsys_test::InstanceTest::SetUp();
    DB_STREAM_USER_TAG tag{"GVB", {}};
    ASSERT_EQ(DB_stream_init(&stream, instance, tag, DB_STREAM_SPEC{}), 0);
    g = &recorded;
    DB_CATALOG_HOOKS hooks{};
    hooks.log_add_id_list = record_ids;
    hooks.log_add_query_ids = record_query;
    hooks.rastercolumn_get_info_by_name = raster_by_name;
    hooks.rastercolumn_get_permissions = raster_permissions;
    db_set_catalog_hooks(&hooks);
  }
  // Undoes SetUp in reverse: the stream goes before the instance it belongs to. DB_stream_free
  // releases what the stream holds and the block itself is freed separately; the test guards
  // against a SetUp that failed before making it.
  void TearDown() override {
    db_set_catalog_hooks(nullptr);
    if (stream) DB_stream_free(stream);
    std::free(stream);
    svrsys_test::InstanceTest::TearDown();
  }
  void add_raster(const std::string& table, int id) {
    RASTERCOLUMN r{};
    r.rastercolumn_id = id;
    std::strcpy(r.owner, "GVB");
    std::snprintf(r.table_name, sizeof r.table_name, "%s", table.c_str());
    std::strcpy(r.raster_column, "IMAGE");
    // Stored under the qualified and the bare name, so a lookup succeeds with either.
    recorded.rasters["GVB." + table] = r;
    recorded.rasters[table] = r;
  }
  // The strings are by-value copies, which gives the search writable pointers that live as long as
  // the call.
  int find_raster(std::vector<std::string> columns, std::vector<std::string> tables, int mask = 2) {
    std::vector<char*> c, t;
    for (auto& s : columns) c.push_back(s.data());
    for (auto& s : tables) t.push_back(s.data());
    return S_stream_find_raster_column(stream, static_cast<int16_t>(c.size()), c.data(), static_cast<int32_t>(t.size()),
                                       t.data(), mask);
  }
};

TEST_F(StreamWrite, FeatureIdsFromTheCallbackAndByRowId) {
  EXPECT_EQ(db_get_new_feature_id(3, 10), 1010);
  EXPECT_EQ(db_get_new_feature_id(4, 10), -20);

  sql("DROP TABLE IF EXISTS gvb.fids; CREATE TABLE gvb.fids (row_id INTEGER, gv_row_id INTEGER);"
      "INSERT INTO gvb.fids VALUES (1, 100), (2, NULL)");
  // The lookup takes its table from these two fields of the stream, so they must be set before the
  // call.
  std::strcpy(stream->owner, "GVB");
  std::strcpy(stream->table_name, "FIDS");
  struct Case {
    int32_t row_id;
    int status, feature_id;
  } cases[] = {{1, 0, 100}, {2, 0, 0}, {3, 0, 0}};
  for (const Case& c : cases) {
    // Starts at -5 so that a 0 afterwards was really written. Row 2 has a NULL id and row 3 does
    // not exist; both answer status 0 with id 0.
    int32_t fid = -5;
    EXPECT_EQ(S_get_fid_gy_rowid(stream, "ROW_ID", &c.row_id, &fid), c.status) << c.row_id;
    EXPECT_EQ(fid, c.feature_id) << c.row_id;
  }
  // Any failure but a missing row is reported, with its diagnostic.
  int32_t row = 1, fid = -5;
  DB_stream_clear_xerr(stream);
  // A real failure also sets the id to 0, so a caller has to look at the status to tell it from a
  // missing row.
  EXPECT_EQ(S_get_fid_gy_rowid(stream, "NO_SUCH_COLUMN", &row, &fid), GVB_DBMS_ERROR);
  EXPECT_EQ(fid, 0);
  EXPECT_EQ(stream->xerr.error_code, GVB_DBMS_ERROR);
  EXPECT_STRNE(stream->xerr.second_text, "");
  EXPECT_NE(S_get_fid_gy_rowid(stream, "ROW_ID = 1 OR 1", &row, &fid), 0) << "a name must be an identifier";

  // Statements that prepare and then fail when they run: no row id is taken for a missing row.
  sql("DROP VIEW IF EXISTS gvb.badfids; CREATE VIEW gvb.badfids AS SELECT row_id, "
      "CASE WHEN row_id = 1 THEN 1 / (row_id - 1) WHEN row_id = 2 THEN 10000000000 ELSE 5 END AS gv_row_id "
      "FROM gvb.fids");
  std::strcpy(stream->table_name, "BADFIDS");
  for (int32_t failing : {1, 2}) {  // a division by zero; a value beyond 32 bits
    // Row 1 divides by 1 - 1 = 0, and row 2 yields 10000000000, above the 32-bit limit of
    // 2147483647.
    fid = -5;
    DB_stream_clear_xerr(stream);
    EXPECT_EQ(S_get_fid_gy_rowid(stream, "ROW_ID", &failing, &fid), GVB_DBMS_ERROR) << failing;
    EXPECT_EQ(fid, 0) << failing;
    EXPECT_STRNE(stream->xerr.second_text, "") << failing;
  }
}

TEST_F(StreamWrite, LogUpkeep) {
  // The lists differ in content and length, so the recorded ids show which one was chosen and that
  // its own count was used.
  int32_t fids[2] = {7, 8}, rows[3] = {1, 2, 3};
  EXPECT_EQ(S_log_add_ids(stream, fids, 2, rows, 3), 0);  // logging off
  EXPECT_TRUE(recorded.ids.empty());
  stream->auto_log = 1;
  stream->log_descriptor = 9;
  EXPECT_EQ(S_log_add_ids(stream, fids, 2, rows, 0), 0);  // a row-id log and no row ids
  EXPECT_TRUE(recorded.ids.empty());
  EXPECT_EQ(S_log_add_ids(stream, fids, 2, rows, 3), 0);
  EXPECT_EQ(recorded.ids, (std::vector<int>{1, 2, 3}));
  // The same call now logs the feature ids, so the choice between the lists rests on this flag.
  stream->logfile.flags = 4;  // a log of feature ids
  EXPECT_EQ(S_log_add_ids(stream, fids, 2, rows, 3), 0);
  EXPECT_EQ(recorded.ids, (std::vector<int>{7, 8}));
  stream->log_descriptor = 5;
  EXPECT_EQ(S_log_add_ids(stream, fids, 2, rows, 3), -45) << "the log's failure is returned";
  stream->log_descriptor = 9;

  // A local layer lent to the stream; the pointer is cleared at the end of the test, before
  // TearDown frees the stream.
  LAYER layer{};
  std::strcpy(layer.owner, "GVB");
  std::strcpy(layer.table_name, "ROADS");
  std::strcpy(layer.spatial_column, "SHAPE");
  stream->layer = &layer;
  std::strcpy(stream->spatial_column, "SHAPE");
  stream->where_clause = strdup("NAME = 'x'");
  stream->logfile.flags = 2;
  EXPECT_EQ(S_log_update_table(stream), 0);
  EXPECT_EQ(S_log_existing_features(stream), 0);
  EXPECT_EQ(S_log_non_existent_features(stream), 0);
  // The stream's condition is put in brackets when a shape test is added, since AND binds tighter
  // than OR and an unbracketed OR would let rows past the shape test.
  std::vector<std::pair<std::string, std::string>> expected{
      {"(none)", "NAME = 'x'"},
      {"GVB.ROADS", "GVB.ROADS.SHAPE IS NOT NULL AND (NAME = 'x')"},
      {"(none)", "GVB.ROADS.SHAPE IS NULL AND (NAME = 'x')"}};
  EXPECT_EQ(recorded.queries, expected);
  recorded.queries.clear();
  stream->logfile.flags = 4;  // a feature-id log: no table log, no rows without shapes
  EXPECT_EQ(S_log_update_table(stream), 0);
  EXPECT_EQ(S_log_non_existent_features(stream), 0);
  EXPECT_TRUE(recorded.queries.empty());
  stream->layer = nullptr;
}

TEST_F(StreamWrite, RasterColumnOfAStream) {
  add_raster("PICS", 5);
  add_raster("MAPS", 6);
  // An id of -1 or a position of -2 means that the value is not checked, as in the case that ends
  // in an error.
  struct Case {
    std::vector<std::string> columns, tables;
    int status, id, position;
  } cases[] = {
      {{"NAME", "IMAGE"}, {"PICS"}, 0, 5, 1},
      {{"*"}, {"PLAIN", "MAPS"}, 0, 6, 0},
      {{"PICS.*"}, {"MAPS", "PICS"}, 0, 5, 0},
      {{"GVB.PICS.IMAGE"}, {"PICS"}, 0, 5, 0},
      {{"MAPS.IMAGE"}, {"PICS"}, 0, 0, -1},
      {{"image"}, {"PICS"}, 0, 5, 0},
      {{"NAME"}, {"PICS", "UNREGISTERED"}, 0, 0, -1},
      {{"*"}, {"PICS", "MAPS"}, DB_SECOND_RASTER_COLUMN, -1, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns[0]);
    // The stream is shared by the cases, so the position found by the previous one is cleared
    // first.
    stream->raster_index = -1;
    // The position is that of the column in the list, so IMAGE after NAME gives 1 and a star gives
    // 0. An unregistered table does not fail the search, a qualifier outside the table list finds
    // nothing, and a star over two raster tables is refused.
    EXPECT_EQ(find_raster(c.columns, c.tables), c.status);
    if (c.id >= 0) { EXPECT_EQ(stream->rastercolumn_id, c.id); }
    if (c.position >= -1) { EXPECT_EQ(stream->raster_index, c.position); }
    EXPECT_EQ(stream->raster_commit_threshold, DB_RASTER_COMMIT_BYTES);
  }
  recorded.privileges = 2;
  // The recorded privilege 2 has no bit in common with the mask 8.
  EXPECT_EQ(find_raster({"IMAGE"}, {"PICS"}, 8), DB_NO_PERMISSIONS) << "no insert privilege";
}

TEST_F(StreamWrite, RasterBlockInsertStatement) {
  stream->rastercolumn_id = 5;  // its catalogue row cannot be read: the block table stays unqualified
  // The first attempt comes before the table exists and must leave the stream in a state from
  // which a second one can succeed.
  EXPECT_EQ(S_prepare_raster_block_insert(stream), DB_TABLE_NOEXIST);
  sql("CREATE TABLE public.gvb_blk_5 (rasterband_id INTEGER, rrd_factor INTEGER, row_nbr INTEGER, "
      "col_nbr INTEGER, block_data BYTEA)");
  ASSERT_EQ(S_prepare_raster_block_insert(stream), 0);
  // The name is built from the raster column's id 5 and has no owner in front, so the table is
  // created in the public schema to be found.
  EXPECT_STREQ(stream->block_table, "GVB_BLK_5");
  EXPECT_EQ(db_cli_is_prepared(&stream->raster_statements[DB_STREAM_TILE_STATEMENT]), 1u);
  // A repeated call returns 0 without complaint, so callers need not remember whether the
  // statement is ready.
  EXPECT_EQ(S_prepare_raster_block_insert(stream), 0) << "prepared once";
  EXPECT_EQ(db_bind_insert_raster(stream), 0);
  EXPECT_EQ(stream->raster_statements[DB_STREAM_TILE_STATEMENT].param_position, 4);
}

TEST(EnvelopeValues, OnlyXAndYConvert) {
  GmCoordRef reference{};
  reference.falsex = -100;
  reference.falsey = -200;
  reference.xyunits = 1000;
  // The rounding value is derived from the units and the half unit from the rounding value, so the
  // units must be set first and this order kept.
  GmsCalcCRound(reference.xyunits, &reference.xyround);
  GmsCalcHalfSU(reference.xyround, &reference.xyhalfsu);
  double plane = 42.0;
  // The last argument picks the ordinate: 1 for x, 2 for y. With 3 the target keeps the 42 it had.
  S_envelope_value_to_plane(5000, &plane, &reference, 3);
  EXPECT_EQ(plane, 42.0);
  S_envelope_value_to_plane(5000, &plane, &reference, 1);
  // 5000 / 1000 - 100 = -95 with the x offset; the y offset of -200 gives -195 below.
  EXPECT_DOUBLE_EQ(plane, -95.0);
  S_envelope_value_to_plane(5000, &plane, &reference, 2);
  EXPECT_DOUBLE_EQ(plane, -195.0);
}

}  // namespace
