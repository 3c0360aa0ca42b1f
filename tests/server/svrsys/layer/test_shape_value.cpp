// Shape values of stream writes without a database: the derived-field trailer against the one the
// Spatial Extender's constructors read, the shape value expression by the layer's geometry kind,
// and a row copied into value slots (the points buffer, strings cut to their size, dates, NULLs).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/client_shape.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_shape_value.h"
#include "system/anno.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"
#include "system/strm_buf.h"

namespace {

// A stream over a layer whose coordinate reference has origin 0 and unit 1 (plane values equal
// system values) and srid 7, remembered by the stream so that no look-up reaches a database.
class ShapeValue : public ::testing::Test {
 protected:
  DB_STREAM* stream = nullptr;
  LAYER layer{};
  GmCoordRef* reference = nullptr;

  void SetUp() override {
    ASSERT_EQ(DB_stream_init(&stream, nullptr, DB_STREAM_USER_TAG{"GVB", {}}, DB_STREAM_SPEC{}), 0);
    GmCoordRefCreate(&reference);
    GmCoordRefSetXY(reference, 0, 0, 1);
    GmCoordRefSetZ(reference, 0, 1);
    GmCoordRefSetM(reference, 0, 1);
    reference->srid = 7;
    layer.coordref = reference;
    layer.layer_id = 3;
    stream->layer = &layer;
    // The stream gets a reference of its own instead of sharing the layer's pointer, because
    // TearDown frees the two separately and a shared one would be freed twice.
    GmCoordRefCreate(&stream->coordref);
    GmCoordRefDuplicate(reference, stream->coordref);
    stream->coordref->srid = 7;
  }
  void TearDown() override {
    // The write part and the reference are reached through the stream, so they go before the
    // stream itself. Some tests lay out no columns, so db_stream_write_free also has to accept a
    // stream without slots.
    db_stream_write_free(stream);
    GmCoordRefFree(stream->coordref);
    std::free(stream);
    GmCoordRefFree(reference);
  }
};

using layer_test::client_shape;
using layer_test::free_client_shape;

// The write part of a stream with slots laid out for the columns.
struct Slots {
  std::vector<DB_COLUMN_DEF> defs;
  int status;
  Slots(DB_STREAM* stream, std::vector<DB_COLUMN_DEF> columns) : defs(std::move(columns)) {
    // The result is kept for the test to check, since the ASSERT macros cannot be used in a
    // constructor. The slots belong to the stream, so this struct releases nothing.
    status = db_stream_write_layout(stream, static_cast<int16_t>(defs.size()), defs.data(), "test");
  }
};

// Entity flags of a layer: the kinds it allows.
constexpr int32_t kPoints = 2, kLines = 4 | 8, kAreas = 16, kMultipart = 0x40000;

using layer_test::column;

TEST_F(ShapeValue, TrailerIsTheOneTheConstructorsRead) {
  for (const gsetest::ShapeSpec& spec : gsetest::every_kind()) {
    // The layer has to declare the same z and measures as the shape, because both the trailer and
    // its predicted size are worked out from the stream's layer.
    layer.layer_config = (spec.z ? DB_LAYER_HAS_Z : 0) | (spec.m ? DB_LAYER_HAS_MEASURES : 0);
    const gsetest::Built expected = gsetest::build(spec, 7);
    GmShape* shape = client_shape(spec);
    GmsShapeAllocate(shape, shape->numofpts, spec.z, spec.m);
    ASSERT_EQ(GVS_feature_uncompress(1, shape), 0) << spec.name;
    std::vector<char> trailer(128);
    // The call moves the cursor past what it writes, so its distance from the start is the
    // trailer's length.
    char* cursor = trailer.data();
    ASSERT_EQ(S_put_shape_derived_fields(stream, shape, &cursor), 0) << spec.name;
    // The string is built from a pointer range, so zero bytes inside the binary values are
    // compared too.
    EXPECT_EQ(std::string(trailer.data(), cursor), expected.trailer) << spec.name;
    // The size predicted from the entity and point count must equal the bytes written, not merely
    // bound them.
    EXPECT_EQ(cursor - trailer.data(), db_shape_trailer_size(stream, spec.entity, expected.count)) << spec.name;
    free_client_shape(shape);
  }
}

TEST_F(ShapeValue, TrailerOfAShapeWithoutPointsHoldsTheSridAlone) {
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  char trailer[32];
  char* cursor = trailer;
  ASSERT_EQ(S_put_shape_derived_fields(stream, shape, &cursor), 0);
  // Three flag characters and a four-byte srid make 7 bytes; no doubles follow.
  EXPECT_EQ(cursor - trailer, 7);
  EXPECT_EQ(std::string(trailer, 3), "001");
  GmShapeFree(shape);
}

TEST_F(ShapeValue, MeasureRangeWithoutMeasuresIsSentAsMinusOne) {
  layer.layer_config = kLines | DB_LAYER_HAS_MEASURES;
  GmShape* shape = nullptr;
  GmShapeCreate(nullptr, &shape);
  GmsShapeAllocate(shape, 2, 0, 1);
  shape->pts[0] = GmPoint{0, 0};
  // The distance from (0, 0) to (30, 40) is the square root of 900 + 1600, which gives the length
  // 50 expected below.
  shape->pts[1] = GmPoint{30, 40};
  shape->m[0] = shape->m[1] = GM_NO_MEASURE;
  // The points are filled in by hand instead of being expanded from a compressed feature, so the
  // count and entity are set by hand as well.
  shape->numofpts = 2;
  shape->entity = GM_SIMPLE_LINE;
  char trailer[128];
  char* cursor = trailer;
  ASSERT_EQ(S_put_shape_derived_fields(stream, shape, &cursor), 0);
  // Flags, srid and seven doubles: 3 + 4 + 56 = 63 bytes.
  ASSERT_EQ(cursor - trailer, 3 + 4 + 8 * (4 + 2 + 1));
  EXPECT_EQ(std::string(trailer, 3), "011");
  // Skips flags, srid and the first four doubles, 39 bytes in all, to reach the two measures. The
  // last three doubles then end exactly at byte 63.
  const char* read = trailer + 3 + 4 + 8 * 4;
  double values[3];
  ASSERT_EQ(GmGetDouble(&read, GM_ENCODING_PORTABLE, 3, values), 0);
  EXPECT_EQ(values[0], -1.0);
  EXPECT_EQ(values[1], -1.0);
  EXPECT_EQ(values[2], 50.0) << "the length follows";
  GmShapeFree(shape);
}

TEST_F(ShapeValue, ShapeExpressionByGeometryKind) {
  struct Case {
    int32_t eflags;
    const char* expected;
  } cases[] = {
      {kPoints, "DB2GSE.PointFromGvb(CAST(? AS BLOB(1M)), CAST(? AS VARCHAR(255)), CAST(? AS INTEGER)"},
      {kLines, "DB2GSE.LineFromGvb(CAST(? AS BLOB(1M)), "},
      {kAreas, "DB2GSE.PolyFromGvb(CAST(? AS BLOB(1M)), "},
      {kAreas | kMultipart, "DB2GSE.MultiPolyFromGvb(CAST(? AS BLOB(1M)), "},
      {kLines | kMultipart, "DB2GSE.MultiLineFromGvb(CAST(? AS BLOB(1M)), "},
      {kPoints | kMultipart, "DB2GSE.MultiPointFromGvb(CAST(? AS BLOB(1M)), CAST(? AS VARCHAR(255)), CAST(? AS INTEGER)"},
      {kLines | kAreas, "DB2GSE.GeometryFromGvb(CAST(? AS BLOB(1M)), "},
  };
  char text[DB_SHAPE_VALUE_SQL_SIZE];
  for (const Case& c : cases) {
    // A single kind selects its own constructor, or the Multi form with kMultipart; lines and
    // areas together fall back to the general geometry constructor.
    layer.layer_config = c.eflags;
    ASSERT_EQ(S_make_shape_value_sql(stream, text), 0);
    EXPECT_NE(std::strstr(text, c.expected), nullptr) << c.eflags << ": " << text;
    int markers = 0;
    // Each comparison adds 1 for a question mark. The count has to match the number of parameters
    // bound for one shape, or the statement could not be executed.
    for (const char* p = text; *p; ++p) markers += *p == '?';
    EXPECT_EQ(markers, DB_SHAPE_VALUE_PARAMETERS) << text;
  }
  // Only the layer's reference is cleared. The stream still holds its duplicate, so the -1 shows
  // that the expression depends on the layer's. The fixture keeps its own pointer for freeing.
  layer.coordref = nullptr;
  EXPECT_EQ(S_make_shape_value_sql(stream, text), -1) << "a layer without spatial reference has no srid";
}

TEST_F(ShapeValue, RowIntoSlotsWithThePointsBuffer) {
  layer.layer_config = kAreas | DB_LAYER_HAS_Z | DB_LAYER_HAS_MEASURES | DB_LAYER_HAS_ANNOTATION;
  Slots slots(stream, {column("ID", SB_COLUMN_INTEGER), column("NAME", SB_COLUMN_STRING, 4),
                       column("WHEN", SB_COLUMN_DATE), column("SHAPE", SB_COLUMN_SHAPE),
                       column("RATE", SB_COLUMN_DOUBLE)});
  ASSERT_EQ(slots.status, 0);
  // The index counts from 0, so SHAPE, the fourth column, is 3.
  EXPECT_EQ(stream->write->shape_index, 3);
  EXPECT_EQ(stream->write->value_count, 6) << "the row id's slot follows the columns'";
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(stream->write->slots[i]) % 8, 0u) << "slots are 8-byte aligned";
  const gsetest::ShapeSpec spec = gsetest::every_kind()[5];  // an area with a hole, z, m and annotation
  GmShape* shape = client_shape(spec);
  int32_t id = 42;
  const char* name = "Riverside";
  // The fields follow struct tm: seconds first, months from 0 and years from 1900, so 0 becomes
  // month 1 and 126 becomes 2026.
  int32_t when[9] = {5, 4, 3, 2, 0, 126, 0, 0, 0};  // 2026-01-02 03:04:05
  double rate = 1.5;
  // Each entry points at the value itself; for the string and the shape that is the pointer as it
  // stands, not its address.
  void* values[] = {&id, const_cast<char*>(name), when, shape, &rate};
  // RATE is flagged null although a value of 1.5 is supplied; the flag decides, and its indicator
  // becomes SQL_NULL_DATA.
  int16_t nulls[] = {0, 0, 0, 0, 1};
  ASSERT_EQ(S_copy_row_data(stream, nulls, values), 0);
  DB_STREAM_WRITE* w = stream->write;
  EXPECT_EQ(*static_cast<int32_t*>(w->slots[0]), 42);
  EXPECT_EQ(w->indicators[0], 0);
  EXPECT_STREQ(static_cast<char*>(w->slots[1]), "Rive") << "a string keeps the column's size";
  // The shortened string is still terminated, so its length is given as SQL_NTS instead of a byte
  // count.
  EXPECT_EQ(w->indicators[1], SQL_NTS);
  const auto* stamp = static_cast<TIMESTAMP_STRUCT*>(w->slots[2]);
  EXPECT_EQ(stamp->year, 2026);
  EXPECT_EQ(stamp->month, 1);
  EXPECT_EQ(stamp->day, 2);
  EXPECT_EQ(stamp->hour, 3);
  EXPECT_EQ(stamp->second, 5);
  EXPECT_EQ(w->indicators[4], SQL_NULL_DATA);

  const gsetest::Built expected = gsetest::build(spec, 7);
  // The buffer holds the points with the trailer directly behind them, and the used size covers
  // both.
  ASSERT_EQ(w->points.used, static_cast<int32_t>(expected.with_trailer().size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(w->points.bytes), static_cast<size_t>(w->points.used)),
            expected.with_trailer());
  auto* slot = static_cast<DB_SHAPE_SLOT*>(w->slots[3]);
  EXPECT_STREQ(slot->annotation->text, "lake");
  // The copied shape must refer to the slot's annotation record, not to the caller's.
  EXPECT_EQ(slot->shape.anno, slot->annotation);
  EXPECT_EQ(shape->pts, nullptr) << "the caller's shape is not expanded";

  // The buffer keeps its size for a smaller shape, and the decoder reads the fifteen values back.
  const int32_t capacity = w->points.capacity;
  GmShape* point = client_shape(gsetest::every_kind()[0]);
  values[3] = point;
  // Only the shape entry has changed. The slot pointer taken earlier is read again below, so the
  // slots must stay in place from row to row.
  ASSERT_EQ(S_copy_row_data(stream, nulls, values), 0);
  EXPECT_EQ(w->points.capacity, capacity);
  // The text has to be emptied for a shape without annotation, or "lake" from the previous row
  // would be sent with this one.
  EXPECT_STREQ(slot->annotation->text, "");
  int32_t indicators[DB_SHAPE_PARAMETER_COUNT];
  ASSERT_EQ(S_decode_shape_parameters(&w->points, 0, &slot->parameters, indicators), 0);
  EXPECT_EQ(slot->parameters.srid, 7);
  EXPECT_EQ(slot->parameters.numpoints, 1);
  // With origin 0 and unit 1 the point's coordinates come back unchanged, and for a single point
  // the extent is the point itself.
  EXPECT_EQ(slot->parameters.xmin, 1000.0);
  EXPECT_EQ(slot->parameters.ymax, 2000.0);
  free_client_shape(point);
  free_client_shape(shape);
}

TEST_F(ShapeValue, DamagedShapesAndUnknownTypesAnswerTheirStatus) {
  layer.layer_config = kPoints;
  Slots slots(stream, {column("SHAPE", SB_COLUMN_SHAPE)});
  ASSERT_EQ(slots.status, 0);
  EXPECT_EQ(static_cast<DB_SHAPE_SLOT*>(stream->write->slots[0])->annotation, nullptr)
      << "no annotation record on a layer without annotation";
  GmShape* shape = client_shape(gsetest::every_kind()[0]);
  void* values[] = {shape};
  int16_t nulls[] = {0};
  // A point count beyond what the compressed feature holds is a damaged shape, not a dropped one.
  shape->numofpts = 50;
  EXPECT_EQ(S_copy_row_data(stream, nulls, values), GVS_INVALID_SHAPE);
  // The count is put right first, so the next failure can come only from the missing compressed
  // feature.
  shape->numofpts = 1;
  unsigned char* feature = shape->comp_buffer;
  shape->comp_buffer = nullptr;
  EXPECT_EQ(S_copy_row_data(stream, nulls, values), GVS_INVALID_SHAPE);
  // The feature is put back so that the shape is whole again for the copy and for freeing.
  shape->comp_buffer = feature;
  // The same slots take a good shape after two refused ones, so a failed copy must not leave them
  // unusable.
  EXPECT_EQ(S_copy_row_data(stream, nulls, values), 0);
  free_client_shape(shape);

  // The stream holds one write part at a time, so it is released before each new layout, also
  // after a layout that failed.
  db_stream_write_free(stream);
  Slots other(stream, {column("X", 12)});
  EXPECT_EQ(other.status, DB_INVALID_COLUMN_TYPE);
  db_stream_write_free(stream);
  Slots two(stream, {column("A", SB_COLUMN_SHAPE), column("B", SB_COLUMN_SHAPE)});
  EXPECT_EQ(two.status, GVB_INVALID_PARAM_VALUE) << "one spatial column per stream";
  int32_t x = 1;
  DB_COLUMN_DEF bad = column("X", 0);
  SQLLEN indicator = 0;
  // Binding checks the column type by itself, without relying on an earlier layout to have refused
  // it.
  EXPECT_EQ(S_bind_column(stream, 1, &bad, &x, &indicator), DB_INVALID_COLUMN_TYPE);
}

}  // namespace
