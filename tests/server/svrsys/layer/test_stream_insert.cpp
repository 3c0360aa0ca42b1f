// Stream inserts on the private cluster: every kind of shape (z values, measures, annotation, a
// NULL shape) written through a stream and read back through the layer query path byte for
// byte, feature ids from the caller's callback, GV_ROW_ID never the caller's, the versioned
// insert into the adds table with its state, commit control, the running extent, automatic
// logging by key, and failures that answer their status with nothing written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "server/svrsys/layer/client_shape.h"
#include "server/svrsys/layer/query_fixture.h"
#include "svrsys/db_context.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_stream_insert.h"
#include "system/gvb_status.h"
#include "system/strm_buf.h"

namespace {

using layer_test::client_shape;
using layer_test::free_client_shape;
using query_test::Query;

// SetUp puts this back to 100, so a test can predict each id: the first shape it inserts gets 100,
// the next 101.
int32_t g_next_feature_id = 100;
// Answers the first id of a block and moves the counter past the block: with the counter at 100
// and a count of 3 it returns 100 and leaves 103.
int32_t next_feature_id(void*, int32_t, int32_t count) {
  const int32_t id = g_next_feature_id;
  g_next_feature_id += count;
  return id;
}
// A negative answer is a failure status; the failure test expects this same -77 back from the
// insert.
int32_t failing_feature_id(void*, int32_t, int32_t) { return -77; }

// The log file the automatic logging writes to: its flags and registration, and the ids added.
struct LogFile {
  // Bit 2 makes the log take the row's key and bit 4 the new feature id; with neither, the logged
  // id is 0.
  int32_t flags = 0;
  // The column whose inserted value is logged as the key; a name missing from the insert makes the
  // insert fail with DB_NO_LOG_KEY_COLUMN.
  std::string row_id_column = "KEY";
  std::vector<int32_t> ids;
};
// The catalogue hooks are plain functions without a context argument, so they reach the test's log
// through this pointer. It must be set before an insert with a log descriptor runs.
LogFile* g_log = nullptr;
// Knows descriptor 3 alone, the one the logging test passes to the insert, and fills the record
// from g_log, so each case steers the logging by changing that object.
int log_by_descriptor(DB_INSTANCE*, int descriptor, LOGFILE* logfile) {
  if (descriptor != 3) return -44;
  *logfile = LOGFILE{};
  logfile->flags = g_log->flags;
  std::strcpy(logfile->registration.owner, "GVB");
  std::strcpy(logfile->registration.table_name, "KEYED");
  std::strcpy(logfile->target_table, "GVB.KEYED");
  logfile->target_registration_id = 71;  // the layer of a log file that is not a table's
  std::snprintf(logfile->registration.rowid_column, sizeof logfile->registration.rowid_column, "%s",
                g_log->row_id_column.c_str());
  return 0;
}
// Appends, so a row logged twice would show up as an extra id in the comparison.
int log_ids(DB_INSTANCE*, int, const int* ids, int count) {
  g_log->ids.insert(g_log->ids.end(), ids, ids + count);
  return 0;
}

// These are bits of a layer's eflags and are combined with OR; lines take two of them, 4 | 8 = 12.
constexpr int32_t kPoints = 2, kLines = 4 | 8, kAreas = 16, kMultipart = 0x40000;
constexpr int32_t kZ = DB_LAYER_HAS_Z, kM = DB_LAYER_HAS_MEASURES, kAnno = DB_LAYER_HAS_ANNOTATION;

// Writes the high half of each byte first, in lower case, to match PostgreSQL's encode(...,
// 'hex'): byte 0xAB becomes "ab". The loop variable is unsigned because a byte from 0x80 up would
// otherwise give a negative index into digits.
std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Fixture for one stream that is prepared, filled and read back. A test makes its table with
// layer_table, calls prepare, then insert for each row; rows sent with commit 0 need a flush
// before read_back or a query can see them.
class StreamInsert : public query_test::QueryTest {
 protected:
  // Handed to both the insert set-up and the column lookup. Its registration_id also names the
  // adds table of a versioned insert, so a test that changes it must do so before prepare.
  REGISTRATION registration{};
  // Owned by the fixture and allocated by the column lookup; prepare replaces it and TearDown
  // frees the last one.
  DB_COLUMN_DEF* defs = nullptr;
  // One shape that every fetch overwrites, which is why read_back copies the bytes out row by row.
  GmShape* fetched = nullptr;

  // The id callback goes into config before the base SetUp runs, so that what the base sets up
  // from config already has it.
  void SetUp() override {
    g_next_feature_id = 100;
    config.fid_range_fn = next_feature_id;
    query_test::QueryTest::SetUp();
    registration.registration_id = 5;
    registration.object_flags = 4;
    std::strcpy(registration.owner, "GVB");
    GmShapeCreate(nullptr, &fetched);
  }
  // The base class shuts down first, so the column definitions and the fetch shape are still alive
  // while it does. The compressed feature is released before the shape that holds it.
  void TearDown() override {
    query_test::QueryTest::TearDown();
    std::free(defs);
    GVS_comp_feature_free(fetched);
    GmShapeFree(fetched);
  }

  // A layer table NAME, SHAPE of the type, GV_ROW_ID, and its layer.
  void layer_table(int id, const std::string& table, const std::string& type, int32_t eflags) {
    // The unquoted names are folded to lower case by PostgreSQL, while the layer is registered
    // under the upper-case form of the same table name.
    sql("CREATE TABLE gvb." + table + " (name VARCHAR(20), shape db2gse." + type + ", gv_row_id INTEGER)");
    add_layer(id, "GVB", layer_test::upper(table), "SHAPE", eflags);
    layer_test::layer_tables().insert("GVB." + layer_test::upper(table));
  }

  // Prepares the insert of the columns and lays out its slots from the table's definitions.
  int prepare(const std::string& table, std::vector<std::string> names, int32_t state = 0) {
    // The stream calls take writable char pointers. These point into the by-value copy of the
    // names, so they are good for the length of this call and no longer.
    std::vector<char*> columns;
    for (auto& n : names) columns.push_back(n.data());
    int status = DB_stream_init_insert_table(stream, table.c_str(), &registration, state,
                                             static_cast<int16_t>(names.size()), columns.data());
    // Leaving here keeps the definitions of the previous preparation, which is harmless because
    // defs still owns them.
    if (status != 0) return status;
    std::vector<const char*> texts;
    for (auto& n : names) texts.push_back(n.c_str());
    std::free(defs);
    // Cleared after the free, so that a lookup which fails without setting defs cannot lead to a
    // second free in TearDown.
    defs = nullptr;
    LAYER** layers = nullptr;
    // A state above 0 sends the rows to the adds table, so the slots must follow that table's
    // columns: registration 9 gives GVB.A9, while state 0 with PLACES gives GVB.PLACES.
    const std::string qualified = state > 0 ? "GVB.A" + std::to_string(registration.registration_id) : "GVB." + table;
    status = DB_table_get_column_defs(instance, stream, qualified.c_str(), &registration,
                                      static_cast<int>(names.size()), texts.data(), &defs, &layers);
    // Freed before the status is looked at, so a failed lookup does not leak the array; freeing a
    // null pointer does nothing.
    std::free(layers);
    if (status != 0) return status;
    return DB_stream_init_array_insert(stream, static_cast<int16_t>(names.size()), defs, 0);
  }

  // Inserts a named row with a shape (null: a NULL shape).
  int insert(const char* name, GmShape* shape, int32_t commit = 0) {
    // An indicator of 1 marks the value as NULL. The name is never NULL here; the shape is NULL
    // exactly when the pointer is null.
    int16_t nulls[2] = {0, static_cast<int16_t>(shape ? 0 : 1)};
    void* values[2] = {const_cast<char*>(name), shape};
    // The last argument is the log descriptor, and 0 leaves automatic logging off; the logging
    // test calls the stream function directly to pass 3.
    return DB_stream_execute_insert_table(stream, nulls, values, commit, 0);
  }

  // Reads the table back through the layer query path: name, compressed feature, GV_ROW_ID.
  struct Row {
    // The compressed bytes without the points head; it stays empty for a NULL shape.
    std::string name, feature;
    int16_t shape_indicator = 0;
    int32_t row_id = 0;
  };
  // Reuses the stream of the insert, so it closes it first and again at the end. A test that wants
  // to insert afterwards has to call prepare again. Rows come back ordered by name, which puts n0,
  // n1 and so on before z_null.
  std::vector<Row> read_back(const std::string& table) {
    DB_stream_close(stream, 0, 0);
    Query q({"NAME", "SHAPE"}, {layer_test::upper(table)}, "", "order by name");
    std::vector<Row> rows;
    EXPECT_EQ(DB_stream_init_query_layer(stream, &q.info, nullptr, nullptr, nullptr), 0) << stream->xerr.message;
    int16_t count = 0;
    DB_COLUMN_DEF* described = nullptr;
    EXPECT_EQ(DB_stream_describe_sql(stream, nullptr, &count, &described, nullptr), 0) << stream->xerr.message;
    std::free(described);
    char name[32] = {};
    // The fetch writes into these two places on every row, so their addresses must stay valid
    // until the loop ends.
    void* values[2] = {name, fetched};
    EXPECT_EQ(DB_stream_execute_query(stream, 0, 0, values), 0) << stream->xerr.message;
    int16_t indicators[2];
    int32_t row_id = 0;
    // Any nonzero status ends the loop, so the caller compares the number of rows with what it
    // sent.
    while (DB_stream_fetch_row(stream, 0, values, indicators, nullptr, &row_id) == 0) {
      Row r;
      r.name = name;
      r.shape_indicator = indicators[1];
      r.row_id = row_id;
      // A NULL shape may leave the previous row's bytes in the fetch buffer, so the indicator is
      // tested before the buffer is copied.
      if (indicators[1] != 1 && fetched->comp_buffer)
        r.feature.assign(reinterpret_cast<const char*>(fetched->comp_buffer),
                         static_cast<size_t>(GVS_get_compressed_buffer_size(fetched)));
      rows.push_back(r);
    }
    DB_stream_close(stream, 0, 0);
    return rows;
  }
};

// Each case creates a layer, inserts its shapes and a NULL shape, flushes, and compares the rows
// twice: through the layer query path and through the database's own functions.
TEST_F(StreamInsert, EveryKindOfShapeReadsBackByteForByte) {
  struct Case {
    const char* table;
    const char* type;
    int32_t eflags;
    std::vector<int> shapes;  // of gsetest::every_kind()
  } cases[] = {
      {"places", "st_point", kPoints, {0}},
      {"places_zm", "st_point", kPoints | kZ | kM | kAnno, {1}},
      {"roads", "st_linestring", kLines, {2}},
      {"roads_z", "st_linestring", kLines | kZ, {3}},
      {"parcels_m", "st_polygon", kAreas | kM, {4}},
      {"parcels_zm", "st_polygon", kAreas | kZ | kM | kAnno, {5}},
      {"mixed", "st_geometry", kPoints | kLines | kAreas | kMultipart | kAnno, {6, 8, 9}},
      {"mixed_zm", "st_geometry", kPoints | kLines | kAreas | kMultipart | kZ | kM | kAnno, {7, 1, 5}},
  };
  const std::vector<gsetest::ShapeSpec> kinds = gsetest::every_kind();
  int layer_id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    layer_table(++layer_id, c.table, c.type, c.eflags);
    ASSERT_EQ(prepare(layer_test::upper(c.table), {"NAME", "SHAPE"}), 0) << stream->xerr.message;
    std::vector<GmShape*> sent;
    std::vector<int32_t> expected_ids;
    for (size_t i = 0; i < c.shapes.size(); ++i) {
      sent.push_back(client_shape(kinds[static_cast<size_t>(c.shapes[i])]));
      // Read before the insert draws its id. The counter runs on from table to table, so the
      // expected ids are noted here and not computed from the row index.
      expected_ids.push_back(g_next_feature_id);
      // The name is a temporary that is gone after this statement while the row is still buffered,
      // so the insert has to take its own copy.
      ASSERT_EQ(insert(("n" + std::to_string(i)).c_str(), sent.back()), 0) << stream->xerr.message;
    }
    // A NULL shape must not receive a feature id; the count query further down checks that
    // gv_row_id is NULL too.
    ASSERT_EQ(insert("z_null", nullptr), 0) << stream->xerr.message;
    // Rows inserted with commit 0 may still be waiting in the stream, and both ways of reading
    // below need them in the table.
    ASSERT_EQ(DB_stream_flush_buffered_inserts(stream), 0);

    const std::vector<Row> rows = read_back(c.table);
    ASSERT_EQ(rows.size(), c.shapes.size() + 1);
    for (size_t i = 0; i < c.shapes.size(); ++i) {
      const gsetest::Built built = gsetest::build(kinds[static_cast<size_t>(c.shapes[i])], 1);
      // The first 8 bytes of the points value are its padded head with point count and entity
      // type. The fetched feature starts after it, so the head is cut off before comparing.
      EXPECT_EQ(rows[i].feature, built.points.substr(8)) << kinds[static_cast<size_t>(c.shapes[i])].name;
      EXPECT_EQ(rows[i].row_id, expected_ids[i]);
      const std::string where = " FROM gvb." + std::string(c.table) + " WHERE name = 'n" + std::to_string(i) + "'";
      // Here the stored value is compared whole, including the 8-byte head that the query path
      // does not return.
      EXPECT_EQ(sql("SELECT encode(db2gse.points(shape), 'hex')" + where), hex_of(built.points));
      // The dash stands for NULL, expected when the shape has no text or when its layer does not
      // store annotation.
      EXPECT_EQ(sql("SELECT coalesce(db2gse.anno_text(shape), '-')" + where),
                kinds[static_cast<size_t>(c.shapes[i])].anno.empty() || !(c.eflags & kAnno)
                    ? "-"
                    : kinds[static_cast<size_t>(c.shapes[i])].anno);
      EXPECT_EQ(sql("SELECT db2gse.srid(shape)" + where), "1");
    }
    EXPECT_EQ(rows.back().name, "z_null");
    EXPECT_EQ(sql("SELECT count(*) FROM gvb." + std::string(c.table) +
                  " WHERE name = 'z_null' AND shape IS NULL AND gv_row_id IS NULL"),
              "1");
    for (GmShape* s : sent) free_client_shape(s);
  }
  // Derived values: z range, measure range (the skipped measure left out), area and length.
  EXPECT_EQ(sql("SELECT db2gse.zmin(shape) || ' ' || db2gse.zmax(shape) FROM gvb.roads_z WHERE name = 'n0'"),
            "100 121");
  // Area 1 and length 4 are those of a unit square, so the length of a polygon is its perimeter.
  EXPECT_EQ(sql("SELECT db2gse.area(shape) || ' ' || db2gse.length(shape) FROM gvb.parcels_m WHERE name = 'n0'"),
            "1 4");
  // Code 19 is a polygon's 16 plus 1 for measures plus 2 for z values.
  EXPECT_EQ(sql("SELECT db2gse.geometry_type(shape) FROM gvb.parcels_zm WHERE name = 'n0'"), "19");
}

// Covers what the set-up accepts as column names and the text it builds from them: qualifiers are
// dropped, names are quoted in lower case, and GV_ROW_ID is added by the stream itself.
TEST_F(StreamInsert, InsertTextAndListedRowId) {
  layer_table(31, "places", "st_point", kPoints);
  // Case and a table qualifier make no difference: each spelling is recognised and refused,
  // because the stream fills that column itself.
  for (const char* listed : {"GV_ROW_ID", "gv_row_id", "PLACES.Gv_Row_Id"}) {
    std::vector<std::string> names = {"NAME", listed, "SHAPE"};
    EXPECT_EQ(prepare("PLACES", names), DB_ROW_ID_LISTED) << listed;
  }
  char* text = nullptr;
  std::string a = "NAME", b = "PLACES.NAME", c = "SHAPE";
  char* names[] = {a.data(), b.data(), c.data()};
  // Passing names + 1 with a count of 2 sets the stream up for PLACES.NAME and SHAPE; the text is
  // then built from all three names.
  ASSERT_EQ(DB_stream_init_insert_table(stream, "PLACES", &registration, 0, 2, names + 1), 0) << stream->xerr.message;
  ASSERT_EQ(S_make_insert_sql(stream, "GVB.PLACES", "", 0, 3, names, &text), 0);
  const std::string insert(text);
  std::free(text);
  const std::string head =
      "INSERT INTO GVB.PLACES  (\"name\", \"name\", \"shape\", GV_ROW_ID) VALUES (?,?,DB2GSE.PointFromGvb(";
  // Only the start and the end are compared, so the number of markers inside the shape constructor
  // is left open.
  EXPECT_EQ(insert.substr(0, head.size()), head);
  const std::string tail = "CAST(? AS FLOAT)),?)";
  // The closing bracket ends the shape constructor, so the last marker is the one for GV_ROW_ID.
  EXPECT_EQ(insert.substr(insert.size() - tail.size()), tail);
  // A layer table whose insert leaves out the spatial column: no GV_ROW_ID, no shape markers.
  ASSERT_EQ(DB_stream_init_insert_table(stream, "PLACES", &registration, 0, 1, names), 0) << stream->xerr.message;
  EXPECT_EQ(stream->write->shape_index, -1);
  EXPECT_EQ(stream->write->value_count, 1);
  // Column names become part of the statement text, so one that is not a plain identifier must be
  // refused before any SQL is built.
  std::string bad = "NAME; DROP TABLE gvb.places";
  char* injected[] = {bad.data()};
  EXPECT_EQ(DB_stream_init_insert_table(stream, "PLACES", &registration, 0, 1, injected), -322);
  EXPECT_EQ(DB_stream_init_insert_table(stream, "NOSUCH", &registration, 0, 1, names), DB_TABLE_NOEXIST);
  std::string missing = "NOCOLUMN";
  char* unknown[] = {missing.data()};
  EXPECT_EQ(DB_stream_init_insert_table(stream, "PLACES", &registration, 0, 1, unknown), DB_COLUMN_NOEXIST);
}

// An ordinary table goes through the same stream calls, with one value for each column and no
// shape handling.
TEST_F(StreamInsert, TableWithoutLayerAndSecondSetUp) {
  sql("CREATE TABLE gvb.plain (id INTEGER, name VARCHAR(8), rate DOUBLE PRECISION, small SMALLINT, "
      "ratio REAL, day DATE, body BYTEA)");
  // SetUp gave the registration an id and flags; an empty one describes a table that is not
  // registered.
  REGISTRATION none{};
  registration = none;
  ASSERT_EQ(prepare("PLAIN", {"ID", "NAME", "RATE", "SMALL", "RATIO", "DAY", "BODY"}), 0) << stream->xerr.message;
  EXPECT_EQ(stream->write->shape_index, -1);
  EXPECT_EQ(stream->write->value_count, 7) << "no GV_ROW_ID without a shape column";
  // The address of the slots is kept to show that the repeated set-up does not allocate them anew.
  void* block = stream->write->block;
  EXPECT_EQ(DB_stream_init_array_insert(stream, 7, defs, 0), 0);
  EXPECT_EQ(stream->write->block, block) << "a second set-up changes nothing";

  // Values travel as untyped pointers, so each variable must have the exact width of its column:
  // int16_t for SMALLINT and float for REAL.
  int32_t id = 7;
  double rate = 2.25;
  int16_t small = -3;
  float ratio = 0.5f;
  // Element 3 is the day, element 4 the month counted from 0 and element 5 the years since 1900,
  // so 1900 + 125 gives 2025.
  int32_t day[9] = {0, 0, 0, 31, 11, 125, 0, 0, 0};  // 2025-12-31
  // The explicit length keeps the zero byte in the middle, where a plain C string would end after
  // the first byte.
  std::string body_bytes("\x01\x00\x02", 3);
  sb_blob body{3, reinterpret_cast<unsigned char*>(body_bytes.data()), 3};
  void* values[] = {&id, const_cast<char*>("a long name"), &rate, &small, &ratio, day, &body};
  int16_t nulls[7] = {};
  ASSERT_EQ(DB_stream_execute_insert_table(stream, nulls, values, 1, 0), 0) << stream->xerr.message;
  // The pointers for name and body stay as they were; the indicators alone make the second row's
  // values NULL.
  nulls[1] = nulls[6] = 1;
  id = 8;
  ASSERT_EQ(DB_stream_execute_insert_table(stream, nulls, values, 1, 0), 0) << stream->xerr.message;
  // The eleven characters of "a long name" are cut to the column's eight. The coalesce calls
  // matter because concat_ws leaves NULLs out, which would make a missing field vanish unnoticed.
  EXPECT_EQ(sql("SELECT string_agg(concat_ws('|', id, coalesce(name, '-'), rate, small, ratio, day, "
                "coalesce(encode(body, 'hex'), '-')), ';' ORDER BY id) FROM gvb.plain"),
            "7|a long n|2.25|-3|0.5|2025-12-31|010002;8|-|2.25|-3|0.5|2025-12-31|-");
  EXPECT_EQ(stream->extent.minx, DB_STREAM_NO_EXTENT) << "no shape, no extent";
}

TEST_F(StreamInsert, VersionedInsertWritesTheAddsTableWithItsState) {
  layer_table(41, "parcels", "st_polygon", kAreas);
  // Must precede prepare, which builds the adds table's name from it; the table created next is
  // therefore a9.
  registration.registration_id = 9;
  sql("CREATE TABLE gvb.a9 (name VARCHAR(20), shape db2gse.st_polygon, gv_row_id INTEGER, gvb_state_id INTEGER)");
  // State 7 is written to gvb_state_id of every row although the caller does not list that column.
  ASSERT_EQ(prepare("PARCELS", {"NAME", "SHAPE"}, 7), 0) << stream->xerr.message;
  GmShape* shape = client_shape(gsetest::every_kind()[4]);
  ASSERT_EQ(insert("v", shape), 0) << stream->xerr.message;
  ASSERT_EQ(insert("w", nullptr), 0) << stream->xerr.message;
  ASSERT_EQ(DB_stream_flush_buffered_inserts(stream), 0);
  // The shape takes id 100, the first of the counter, and the NULL shape has none, shown as -1.
  // Both rows carry state 7.
  EXPECT_EQ(sql("SELECT string_agg(name || ':' || coalesce(gv_row_id, -1) || ':' || gvb_state_id, ',' ORDER BY name) "
                "FROM gvb.a9"),
            "v:100:7,w:-1:7");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.parcels"), "0");
  free_client_shape(shape);
}

TEST_F(StreamInsert, CommitControlAndRunningExtent) {
  layer_table(51, "places", "st_point", kPoints);
  ASSERT_EQ(prepare("PLACES", {"NAME", "SHAPE"}), 0) << stream->xerr.message;
  // Plane values of the layer's reference: system / 1000 + (-100, -200).
  auto plane_x = [](double x) { return x / 1000 - 100; };
  // A y of 7000 becomes 7 - 200 = -193, and an x of 5000 becomes 5 - 100 = -95.
  auto plane_y = [](double y) { return y / 1000 - 200; };
  // The later points each move two edges: the second lowers minx to -99 and raises maxy to -191,
  // the third raises maxx to -92 and lowers miny to -197.
  const std::pair<int32_t, int32_t> points[] = {{5000, 7000}, {1000, 9000}, {8000, 3000}};
  double minx = 1e300, miny = 1e300, maxx = -1e300, maxy = -1e300;
  int i = 0;
  for (auto [x, y] : points) {
    GmShape* shape = client_shape({"p", GM_POINT, {{x, y}}});
    ASSERT_EQ(insert(("p" + std::to_string(i++)).c_str(), shape, 0), 0) << stream->xerr.message;
    minx = std::min(minx, plane_x(x)), maxx = std::max(maxx, plane_x(x));
    miny = std::min(miny, plane_y(y)), maxy = std::max(maxy, plane_y(y));
    // Checked after every row and before any flush, so the extent has to grow with the insert call
    // itself.
    EXPECT_DOUBLE_EQ(stream->extent.minx, minx);
    EXPECT_DOUBLE_EQ(stream->extent.miny, miny);
    EXPECT_DOUBLE_EQ(stream->extent.maxx, maxx);
    EXPECT_DOUBLE_EQ(stream->extent.maxy, maxy);
    free_client_shape(shape);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.places"), "0") << "commit 0 leaves the rows to the flush";
  // A client's envelope in system units is taken as sent.
  GmShape* shape = client_shape({"p", GM_POINT, {{2000, 2000}}});
  // The point alone would reach -98 and -198; the wider envelope gives 0 / 1000 - 100 = -100 for
  // minx and 20000 / 1000 - 200 = -180 for maxy.
  shape->envelope = GmEnvelope{0, 0, 20000, 20000};
  ASSERT_EQ(insert("p3", shape, 1), 0) << stream->xerr.message;
  EXPECT_DOUBLE_EQ(stream->extent.minx, -100);
  EXPECT_DOUBLE_EQ(stream->extent.maxy, -180);
  // The single commit also brings in the three rows that were still waiting, so the count goes
  // from 0 to 4.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.places"), "4") << "commit 1 outside a user transaction commits";

  // Inside a user transaction the commit interval decides.
  ASSERT_EQ(DB_trans_set_autocommit(instance, 3), 0);
  ASSERT_EQ(DB_trans_user_start(instance), 0);
  // With an interval of 3, the count stays at 4 after q0 and q1 and jumps to 7 with q2, although
  // each insert asks for a commit.
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(insert(("q" + std::to_string(k)).c_str(), shape, 1), 0) << stream->xerr.message;
    EXPECT_EQ(sql("SELECT count(*) FROM gvb.places"), k < 2 ? "4" : "7") << k;
  }
  ASSERT_EQ(DB_trans_user_commit(instance), 0);
  free_client_shape(shape);
}

// Breaks one thing at a time and repairs it before the next step, so each status can be traced to
// a single cause; the name queries then show that no refused row was stored.
TEST_F(StreamInsert, FailuresAnswerTheirStatusAndWriteNothing) {
  layer_table(61, "places", "st_point", kPoints);
  ASSERT_EQ(prepare("PLACES", {"NAME", "SHAPE"}), 0) << stream->xerr.message;
  GmShape* shape = client_shape(gsetest::every_kind()[0]);
  shape->numofpts = 40;  // more points than the compressed feature holds
  EXPECT_EQ(insert("bad", shape), GVS_INVALID_SHAPE);
  shape->numofpts = 1;
  // Kept so that the shape gets its buffer back for the later inserts and for the final free.
  unsigned char* feature = shape->comp_buffer;
  shape->comp_buffer = nullptr;
  EXPECT_EQ(insert("bad", shape), GVS_INVALID_SHAPE);
  shape->comp_buffer = feature;
  // A refused shape must not widen the extent.
  EXPECT_EQ(stream->extent.minx, DB_STREAM_NO_EXTENT);
  // A shape without the z values its layer stores: the geometry library's failure, not a row.
  sql("UPDATE gvb.layers SET eflags = " + std::to_string(kPoints | kZ) + " WHERE layer_id = 61");
  // The stamp has to change along with the row in gvb.layers, so that the next prepare picks up
  // the new eflags. Going back to the old flags below takes another new value, 3.
  layer_test::stamps()[61] = 2;
  ASSERT_EQ(prepare("PLACES", {"NAME", "SHAPE"}), 0) << stream->xerr.message;
  EXPECT_EQ(insert("flat", shape), GVB_INVALID_PARAM_VALUE);
  sql("UPDATE gvb.layers SET eflags = " + std::to_string(kPoints) + " WHERE layer_id = 61");
  layer_test::stamps()[61] = 3;
  ASSERT_EQ(prepare("PLACES", {"NAME", "SHAPE"}), 0) << stream->xerr.message;

  // The feature-id callback's failure is the row's status.
  db_set_fid_range_callback(failing_feature_id);
  // Asks for a commit, so a row that slipped through would show up in the name list below.
  EXPECT_EQ(insert("nofid", shape, 1), -77);
  db_set_fid_range_callback(next_feature_id);
  ASSERT_EQ(insert("good", shape, 1), 0) << stream->xerr.message;
  EXPECT_EQ(sql("SELECT string_agg(name, ',') FROM gvb.places"), "good");

  // A row the DBMS refuses answers its failure with the DBMS's text and is not stored; the
  // stream's prepared insert stays, so the next row goes through it.
  sql("ALTER TABLE gvb.places ADD CONSTRAINT short_names CHECK (length(name) < 5)");
  // Eight characters fit the VARCHAR(20) column but break the constraint, so the refusal comes
  // from the database when the row is executed.
  EXPECT_EQ(insert("too long", shape, 1), GVB_DBMS_ERROR);
  EXPECT_NE(std::string(stream->xerr.message).find("short_names"), std::string::npos) << stream->xerr.message;
  EXPECT_EQ(insert("ok", shape, 1), 0) << stream->xerr.message;
  EXPECT_EQ(sql("SELECT string_agg(name, ',' ORDER BY name) FROM gvb.places"), "good,ok");
  free_client_shape(shape);
}

// An annotation text longer than the 254 characters the slot holds is refused with -41 and writes
// nothing; one of 254 is stored whole.
TEST_F(StreamInsert, AnAnnotationTextLongerThanTheSlotsIsRefusedNotCut) {
  layer_table(62, "labels", "st_point", kPoints | kAnno);
  ASSERT_EQ(prepare("LABELS", {"NAME", "SHAPE"}), 0) << stream->xerr.message;
  // The two lengths sit on either side of the limit: 254 fits and 255 is one too many.
  for (const size_t length : {254u, 255u}) {
    SCOPED_TRACE(length);
    gsetest::ShapeSpec spec = gsetest::every_kind()[0];
    spec.anno = std::string(length, 'a');
    GmShape* shape = client_shape(spec);
    const std::string name = "n" + std::to_string(length);
    EXPECT_EQ(insert(name.c_str(), shape, 1), length == 254 ? 0 : GVB_INVALID_COLUMN_VALUE) << stream->xerr.message;
    free_client_shape(shape);
  }
  EXPECT_EQ(sql("SELECT string_agg(name || ':' || length(db2gse.anno_text(shape)), ',') FROM gvb.labels"), "n254:254");
}

// The id to log depends on the log file's flags and on which inserted column matches its row-id
// column. The hooks and the log are locals, so the hooks are taken out again at the end.
TEST_F(StreamInsert, AutomaticLoggingByKeyAndByFeatureId) {
  LogFile log;
  g_log = &log;
  DB_CATALOG_HOOKS hooks{};
  hooks.log_get_by_fdes = log_by_descriptor;
  hooks.log_add_id_list = log_ids;
  db_set_catalog_hooks(&hooks);
  sql("CREATE TABLE gvb.keyed (key REAL, shape db2gse.st_point, gv_row_id INTEGER, other DOUBLE PRECISION)");
  add_layer(71, "GVB", "KEYED", "SHAPE", kPoints);
  layer_test::layer_tables().insert("GVB.KEYED");
  GmShape* shape = client_shape(gsetest::every_kind()[0]);
  struct Case {
    int32_t flags;
    const char* row_id_column;
    std::vector<std::string> columns;
    std::vector<int32_t> logged;
    // Here -1 is a marker for the expected DB_NO_LOG_KEY_COLUMN, not the status itself.
    int status;
  } cases[] = {
      {2, "KEY", {"KEY", "SHAPE"}, {12}, 0},            // a float key truncated toward zero
      {2, "OTHER", {"GVB.KEYED.OTHER", "SHAPE"}, {-3}, 0},  // a double key too
      {2, "NOPE", {"OTHER", "SHAPE"}, {}, -1},         // no inserted column is the row-id column
      {2 | 4, "KEY", {"KEY", "SHAPE"}, {100}, 0},       // a log file of feature ids takes the new id
      {0, "KEY", {"KEY", "SHAPE"}, {0}, 0},             // a log file of another kind: the key is 0
  };
  for (const Case& c : cases) {
    // Assigned in place, so g_log keeps pointing at the same object.
    log = LogFile{};
    log.flags = c.flags;
    log.row_id_column = c.row_id_column;
    // The feature-id case expects exactly 100, whatever the cases before it have drawn.
    g_next_feature_id = 100;
    ASSERT_EQ(prepare("KEYED", c.columns), 0) << stream->xerr.message;
    float key = 12.9f;
    double other = -3.7;
    // The pointer must match the type of the first column: REAL for KEY, DOUBLE PRECISION for
    // OTHER. Key 12.9 is logged as 12 and -3.7 as -3, where rounding down would give -4.
    void* values[] = {c.columns[0] != "KEY" ? static_cast<void*>(&other) : &key, shape};
    int16_t nulls[2] = {0, 0};
    // Commit is 0 and no flush follows, so the ids checked below are logged by the insert call.
    const int status = DB_stream_execute_insert_table(stream, nulls, values, 0, 3);
    if (c.status == -1) {
      EXPECT_EQ(status, DB_NO_LOG_KEY_COLUMN) << c.flags;
      EXPECT_TRUE(log.ids.empty());
    } else {
      EXPECT_EQ(status, 0) << c.flags << stream->xerr.message;
      EXPECT_EQ(log.ids, c.logged) << c.flags;
    }
    DB_stream_close(stream, 0, 0);
  }
  db_set_catalog_hooks(nullptr);
  free_client_shape(shape);
}

}  // namespace
