// Spatial values through the statement layer, with the SQL texts the stream writers and
// readers send: shapes of every kind go in through the typed and the generic constructors and
// come back through ..Points byte for byte; the observers answer what gm81 computes; a
// malformed value is refused and nothing is stored; a spatial column describes as DB2 does.
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/cli_fixture.h"
#include "platform/gse/gse_shapes.h"

namespace {

using clitest::Diag;
using clitest::diag_of;
using clitest::sql;
using gsetest::Built;
using gsetest::ShapeSpec;

// The one srid of this test program's shapes: build puts it in, SetUp gives it a row in both
// reference tables, and expect_observed wants it back from ..Srid.
constexpr int32_t kSrid = 7;

// The typed constructor and the generic one, as the insert road writes them.
std::string typed_constructor(const std::string& type) {
  // Fifteen markers in a fixed order: points, annotation, srid, point count, geometry type, then
  // ten floats from xmin to length. insert binds by position, so a marker moved here must move
  // there too. The CASE turns a value built from null points into a plain NULL, which is what
  // NullPointsGiveANullShape relies on.
  return "( SELECT CASE WHEN geometryValue..points IS NOT NULL THEN geometryValue ELSE NULL END FROM TABLE ( VALUES "
         "( DB2GSE." + type + "()..points(CAST(? AS BLOB(1M)))..anno_text(CAST(? AS VARCHAR(255)))..srid(CAST(? AS "
         "INTEGER))..numpoints(CAST(? AS INTEGER))..geometry_type(CAST(? AS SMALLINT))..xmin(CAST(? AS FLOAT))..ymin("
         "CAST(? AS FLOAT))..xmax(CAST(? AS FLOAT))..ymax(CAST(? AS FLOAT))..zmin(CAST(? AS FLOAT))..zmax(CAST(? AS "
         "FLOAT))..mmin(CAST(? AS FLOAT))..mmax(CAST(? AS FLOAT))..area(CAST(? AS FLOAT))..length(CAST(? AS FLOAT))) ) "
         "AS shapeRow ( geometryValue ) )";
}
// The same fifteen markers in the same order as the typed text, so insert can bind either one.
// GeometryFromGvb takes only the first two; the other thirteen become columns of shapeRow, and the
// outer SELECT picks the shape alone.
const std::string kGenericConstructor =
    "( SELECT shape FROM TABLE ( VALUES ( DB2GSE.GeometryFromGvb(CAST(? AS BLOB(1M)), CAST(? AS VARCHAR(255))), CAST(? "
    "AS INTEGER), CAST(? AS INTEGER), CAST(? AS SMALLINT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? "
    "AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS FLOAT), CAST(? AS "
    "FLOAT) ) ) AS shapeRow ( shape, srid, numpoints, geometry_type, xmin, ymin, xmax, ymax, zmin, zmax, mmin, mmax, "
    "area, length ) )";

std::string insert_text(const std::string& table, const std::string& shape_expression) {
  // The name is marker 1, the shape expression fills 2 to 16 and the row id is 17, because markers
  // are numbered from left to right through the whole text.
  return "INSERT INTO " + table + "  (NAME, SHAPE, GV_ROW_ID) VALUES (?, " + shape_expression + ",?)";
}

std::string column_type_of(int entity) {
  // A multipart entity is the single-part code with the GM_MULTIPART bit set. The multipart lines
  // have no case of their own and fall to the default, as would an entity that is not listed.
  switch (entity) {
    case GM_POINT: return "ST_Point";
    case GM_LINE: case GM_SIMPLE_LINE: return "ST_LineString";
    case GM_AREA: return "ST_Polygon";
    case GM_MULTIPART | GM_POINT: return "ST_MultiPoint";
    case GM_MULTIPART | GM_AREA: return "ST_MultiPolygon";
    default: return "ST_MultiLineString";
  }
}

// The fifteen shape parameters of one row, as the stream writers decode them.
struct ShapeParams {
  std::string blob;
  std::string anno;
  // The indicators decide between a value and NULL. The annotation starts as NULL and stays so
  // unless params_of finds a text in the spec.
  SQLLEN blob_ind = 0, anno_ind = SQL_NULL_DATA;
  SQLINTEGER srid = kSrid, numpoints = 0;
  SQLSMALLINT geometry_type = 0;
  // The order is xmin, ymin, xmax, ymax, zmin, zmax, mmin, mmax, area, length, the same as the
  // markers and as Observed::d.
  double d[10] = {};
  // The first three belong to srid, numpoints and geometry_type; ind[3 + i] belongs to d[i]. So
  // zmin, which is d[4], has its indicator in ind[7].
  SQLLEN ind[13] = {};
};

ShapeParams params_of(const ShapeSpec& spec, const Built& b) {
  ShapeParams p;
  // The value goes in with its trailer, while ..Points is later compared with b.points, which
  // lacks it.
  p.blob = b.with_trailer();
  p.blob_ind = static_cast<SQLLEN>(p.blob.size());
  if (!spec.anno.empty()) {
    p.anno = spec.anno;
    p.anno_ind = SQL_NTS;
  }
  p.numpoints = b.count;
  p.geometry_type = gsetest::geometry_type_code(spec.z, spec.m, spec.entity);
  // A measure that is not a number is sent as -1. expect_observed makes the same replacement, so
  // both places must change together.
  const double values[10] = {b.extent.minx, b.extent.miny, b.extent.maxx, b.extent.maxy, b.zmin, b.zmax,
                             std::isnan(b.mmin) ? -1.0 : b.mmin, std::isnan(b.mmax) ? -1.0 : b.mmax, b.area, b.length};
  std::copy(values, values + 10, p.d);
  for (int i = 0; i < 13; ++i) p.ind[i] = 0;
  // A shape without heights sends NULL for zmin and zmax, whatever numbers were copied into d. The
  // lines below do the same for measures, area and length.
  if (!spec.z) p.ind[3 + 4] = p.ind[3 + 5] = SQL_NULL_DATA;
  if (!spec.m) p.ind[3 + 6] = p.ind[3 + 7] = SQL_NULL_DATA;
  // The bit test also holds for GM_MULTIPART | GM_AREA, so multipart areas send an area as well.
  // Length is sent for areas and for lines, and is NULL for points.
  if (!(spec.entity & GM_AREA)) p.ind[3 + 8] = SQL_NULL_DATA;
  if (!(spec.entity & (GM_AREA | GM_LINE | GM_SIMPLE_LINE))) p.ind[3 + 9] = SQL_NULL_DATA;
  return p;
}

class SpatialValues : public clitest::CliTest {
 protected:
  // Stored values name the srid of a spatial reference.
  void SetUp() override {
    CliTest::SetUp();
    // (no row inserted when another test made them first)
    run("INSERT INTO db2gse.gse_coord_ref VALUES (" + std::to_string(kSrid) + ", 'CREF_T', NULL, NULL, NULL, "
        "'UNKNOWN') ON CONFLICT DO NOTHING");
    // The last value repeats the number of the coordinate reference row inserted just above, so
    // the two statements stay in this order and use the same number.
    run("INSERT INTO db2gse.gse_spatial_ref VALUES (" + std::to_string(kSrid) + ", 'SREF_T', 0, 0, 1, 0, 1, 0, 1, " +
        std::to_string(kSrid) + ") ON CONFLICT DO NOTHING");
    commit();
  }

  // Table T with a line of every kind's stored through the generic constructor as row 1.
  void store_one_line() {
    ok("CREATE TABLE T (NAME VARCHAR(40), SHAPE DB2GSE.ST_Geometry, GV_ROW_ID INTEGER)");
    // The position in every_kind is fixed here, so entry 3 must remain a line:
    // StoredFormsFromOutsideAreChecked offers the stored value to the point and polygon inputs and
    // expects a refusal.
    const ShapeSpec line = gsetest::every_kind()[3];
    const Built b = gsetest::build(line, kSrid);
    ShapeParams p = params_of(line, b);
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with an empty table.
    ASSERT_EQ(insert(insert_text("T", kGenericConstructor), "l", p, 1), SQL_SUCCESS);
    commit();
  }

  // Inserts one row through the given INSERT text; the statement's return code.
  SQLRETURN insert(const std::string& text, const std::string& name, ShapeParams& p, SQLINTEGER row_id,
                   Diag* d = nullptr) {
    // SQLBindParameter keeps addresses and the values are read at SQLExecute. That is why p is
    // taken by reference and why the name, the indicators and row_id must live until the execute
    // returns.
    SQLHSTMT s = stmt();
    SQLRETURN rc = SQLPrepare(s, sql(text), SQL_NTS);
    // A text that does not prepare is reported as a test failure here, even though the code is
    // also returned. Without that, a test expecting SQL_ERROR would pass on a mistake in the SQL
    // instead of on a refused value.
    if (rc != SQL_SUCCESS) {
      if (d) *d = diag_of(SQL_HANDLE_STMT, s);
      ADD_FAILURE() << "prepare: " << diag_of(SQL_HANDLE_STMT, s).message;
      SQLFreeHandle(SQL_HANDLE_STMT, s);
      return rc;
    }
    SQLLEN name_ind = SQL_NTS, row_ind = 0;
    // A copy, because the binding takes a pointer to writable memory. The tests pass case
    // descriptions as names, and these have to fit the VARCHAR(40) column.
    std::string name_buffer = name;
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, name_buffer.data(), 41, &name_ind);
    // The number of bytes sent comes from blob_ind, not from a terminator, so zero bytes inside
    // the value are kept. Whoever replaces p.blob must set blob_ind again.
    SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, p.blob.size(), 0, p.blob.data(),
                     static_cast<SQLLEN>(p.blob.size()), &p.blob_ind);
    SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 255, 0, p.anno.data(), 256, &p.anno_ind);
    SQLBindParameter(s, 4, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &p.srid, 4, &p.ind[0]);
    SQLBindParameter(s, 5, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &p.numpoints, 4, &p.ind[1]);
    SQLBindParameter(s, 6, SQL_PARAM_INPUT, SQL_C_SHORT, SQL_SMALLINT, 2, 0, &p.geometry_type, 2, &p.ind[2]);
    // The ten doubles take markers 7 to 16. For i = 0 that is marker 7 with ind[3], for i = 9
    // marker 16 with ind[12].
    for (int i = 0; i < 10; ++i)
      SQLBindParameter(s, static_cast<SQLUSMALLINT>(7 + i), SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 8, 0, &p.d[i], 8,
                       &p.ind[3 + i]);
    SQLBindParameter(s, 17, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &row_id, 4, &row_ind);
    rc = SQLExecute(s);
    // The diagnostics hang on the statement handle, so they are read before it is freed.
    if (d) *d = diag_of(SQL_HANDLE_STMT, s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return rc;
  }

  // An empty optional stands for SQL NULL, which lets expect_observed tell a missing zmin from a
  // zmin of 0.
  struct Observed {
    std::optional<std::string> points, anno;
    std::optional<long long> numpoints, entity, srid, geometry_type;
    std::optional<double> d[10];
  };

  // The observers of the row, through the texts the readers send.
  Observed observe(const std::string& table, SQLINTEGER row_id) {
    Observed o;
    // The numbers used below follow this list: 1 is the points, 2 to 5 the integers, 6 to 15 the
    // doubles and 16 the annotation. They are read in rising order, since CLI drivers need not
    // allow going back to an earlier column.
    const std::string text =
        "SELECT SHAPE..Points, SHAPE..NumPoints, DB2GSE.GvbEntity(SHAPE), SHAPE..Srid, SHAPE..Geometry_type, "
        "SHAPE..Xmin, SHAPE..Ymin, SHAPE..Xmax, SHAPE..Ymax, SHAPE..Zmin, SHAPE..Zmax, SHAPE..Mmin, SHAPE..Mmax, "
        "SHAPE..Area, SHAPE..Length, SHAPE..Anno_Text FROM " + table + " WHERE GV_ROW_ID = ?";
    SQLHSTMT s = stmt();
    SQLLEN row_ind = 0;
    EXPECT_EQ(SQLPrepare(s, sql(text), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &row_id, 4, &row_ind);
    EXPECT_EQ(SQLExecute(s), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    // A missing row gives an Observed with nothing set, so expect_observed stops at its first
    // assertion instead of comparing fields.
    if (SQLFetch(s) != SQL_SUCCESS) {
      ADD_FAILURE() << "no row " << row_id;
      SQLFreeHandle(SQL_HANDLE_STMT, s);
      return o;
    }
    // Two megabytes, twice the 1M limit of the blob casts, so that one SQLGetData call takes a
    // whole value. A cut value would still count as succeeded while ind could name more bytes than
    // the buffer holds.
    std::vector<char> buffer(1 << 21);
    SQLLEN ind = 0;
    auto bytes = [&](int column, SQLSMALLINT type) -> std::optional<std::string> {
      EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(s, static_cast<SQLUSMALLINT>(column), type, buffer.data(),
                                           static_cast<SQLLEN>(buffer.size()), &ind)));
      // This test comes before ind is used as a length: SQL_NULL_DATA is negative and would turn
      // into a huge size_t.
      if (ind == SQL_NULL_DATA) return std::nullopt;
      return std::string(buffer.data(), static_cast<size_t>(ind));
    };
    auto integer = [&](int column) -> std::optional<long long> {
      long long v = 0;
      SQLGetData(s, static_cast<SQLUSMALLINT>(column), SQL_C_SBIGINT, &v, 8, &ind);
      if (ind == SQL_NULL_DATA) return std::nullopt;
      return v;
    };
    o.points = bytes(1, SQL_C_BINARY);
    o.numpoints = integer(2);
    o.entity = integer(3);
    o.srid = integer(4);
    o.geometry_type = integer(5);
    for (int i = 0; i < 10; ++i) {
      double v = 0;
      SQLGetData(s, static_cast<SQLUSMALLINT>(6 + i), SQL_C_DOUBLE, &v, 8, &ind);
      // For a NULL column v keeps its 0, so only the indicator shows that there was no value, and
      // o.d[i] is left empty.
      if (ind != SQL_NULL_DATA) o.d[i] = v;
    }
    o.anno = bytes(16, SQL_C_CHAR);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return o;
  }

  void expect_observed(const ShapeSpec& spec, const Built& b, const Observed& o) {
    SCOPED_TRACE(spec.name);
    // This has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(o.points.has_value());
    EXPECT_EQ(*o.points, b.points) << "..Points gives the head and the compressed feature byte for byte";
    EXPECT_EQ(o.points->size(), b.points.size());
    EXPECT_EQ(o.numpoints, b.count);
    EXPECT_EQ(o.entity, spec.entity);
    EXPECT_EQ(o.srid, kSrid);
    EXPECT_EQ(o.geometry_type, gsetest::geometry_type_code(spec.z, spec.m, spec.entity));
    EXPECT_EQ(o.d[0], b.extent.minx);
    EXPECT_EQ(o.d[1], b.extent.miny);
    EXPECT_EQ(o.d[2], b.extent.maxx);
    EXPECT_EQ(o.d[3], b.extent.maxy);
    if (spec.z) {
      EXPECT_EQ(o.d[4], b.zmin);
      EXPECT_EQ(o.d[5], b.zmax);
    } else {
      EXPECT_FALSE(o.d[4].has_value());
    }
    if (spec.m) {
      // The stored measure is compared with the -1 that params_of sent in place of a value that is
      // not a number.
      EXPECT_EQ(o.d[6], std::isnan(b.mmin) ? -1.0 : b.mmin);
      EXPECT_EQ(o.d[7], std::isnan(b.mmax) ? -1.0 : b.mmax);
    } else {
      EXPECT_FALSE(o.d[6].has_value());
    }
    if (spec.entity & GM_AREA) EXPECT_EQ(o.d[8], b.area);
    else EXPECT_FALSE(o.d[8].has_value());
    if (spec.entity & (GM_AREA | GM_LINE | GM_SIMPLE_LINE)) EXPECT_EQ(o.d[9], b.length);
    else EXPECT_FALSE(o.d[9].has_value());
    if (spec.anno.empty()) EXPECT_FALSE(o.anno.has_value());
    else EXPECT_EQ(o.anno, spec.anno);
  }
};

TEST_F(SpatialValues, EveryKindRoundTripsThroughTheTypedConstructor) {
  int32_t row_id = 1;
  for (const ShapeSpec& spec : gsetest::every_kind()) {
    // Each kind gets its own table with a column of its own type. The spec's name becomes part of
    // the table name unquoted, so it must be usable in an SQL identifier.
    const std::string table = std::string("T_") + spec.name;
    ok("CREATE TABLE " + table + " (NAME VARCHAR(40), SHAPE DB2GSE." + column_type_of(spec.entity) +
       ", GV_ROW_ID INTEGER)");
    const Built b = gsetest::build(spec, kSrid);
    ShapeParams p = params_of(spec, b);
    Diag d;
    ASSERT_EQ(insert(insert_text(table, typed_constructor(column_type_of(spec.entity))), spec.name, p, row_id, &d),
              SQL_SUCCESS)
        << spec.name << ": " << d.state << " " << d.message;
    expect_observed(spec, b, observe(table, row_id));
    ++row_id;
  }
  commit();
}

TEST_F(SpatialValues, EveryKindRoundTripsThroughTheGenericConstructor) {
  ok("CREATE TABLE ANY_SHAPES (NAME VARCHAR(40), SHAPE DB2GSE.ST_Geometry, GV_ROW_ID INTEGER)");
  ok("CREATE TABLE COLLECTIONS (NAME VARCHAR(40), SHAPE DB2GSE.ST_GeometryCollection, GV_ROW_ID INTEGER)");
  int32_t row_id = 1;
  for (const ShapeSpec& spec : gsetest::every_kind()) {
    const Built b = gsetest::build(spec, kSrid);
    ShapeParams p = params_of(spec, b);
    Diag d;
    ASSERT_EQ(insert(insert_text("ANY_SHAPES", kGenericConstructor), spec.name, p, row_id, &d), SQL_SUCCESS)
        << spec.name << ": " << d.message;
    // The generic constructor is told no type, so the entity and geometry type read back here show
    // that it found the kind from the points themselves.
    expect_observed(spec, b, observe("ANY_SHAPES", row_id));
    // A multipart shape also passes TREAT to ST_GeomCollection; a single part does not.
    const std::string treated = "TREAT ( " + kGenericConstructor + " AS DB2GSE.ST_GeomCollection )";
    // The same parameters serve the second insert, since binding and executing leave p as it was.
    // For a single part this insert fails, and the loop then goes on with the next kind without a
    // commit, so a refused statement must leave the connection usable.
    const SQLRETURN rc = insert(insert_text("COLLECTIONS", treated), spec.name, p, row_id, &d);
    if (spec.entity & GM_MULTIPART) {
      EXPECT_EQ(rc, SQL_SUCCESS) << spec.name << ": " << d.message;
    } else {
      EXPECT_EQ(rc, SQL_ERROR) << spec.name;
    }
    ++row_id;
  }
  commit();
  // One row for each multipart kind in every_kind. A multipart kind added to that list changes
  // this number.
  EXPECT_EQ(value("SELECT count(*) FROM COLLECTIONS"), 4);
}

// A shape far larger than a page is kept out of line by the database and comes back whole;
// the index finds it by its envelope.
TEST_F(SpatialValues, LargeShapesComeBackWhole) {
  ok("CREATE TABLE T (NAME VARCHAR(40), SHAPE DB2GSE.ST_LineString, GV_ROW_ID INTEGER)");
  // The index is made before the row goes in, so the insert itself has to make an index entry for
  // a value of this size.
  ok("CREATE INDEX T_IX ON T (SHAPE) EXTEND USING db2gse.spatial_index (100,0,0) ");
  ShapeSpec line{"long_line", GM_LINE, {}, true, true};
  // x rises by 7 up to 419993, while y jumps: i = 12 gives 95028 and i = 13 gives 102947 - 100003
  // = 2944. Such steps keep the compressed feature large. The largest product, 59999 * 7919 =
  // 475132081, still fits in 32 bits.
  for (int32_t i = 0; i < 60000; ++i) line.points.push_back({i * 7, (i * 7919) % 100003});
  const Built b = gsetest::build(line, kSrid);
  // Guards the premise of the test: if the points came out small, the rest would pass without
  // trying a large value.
  ASSERT_GT(b.points.size(), 200000u);
  ShapeParams p = params_of(line, b);
  Diag d;
  ASSERT_EQ(insert(insert_text("T", typed_constructor("ST_LineString")), "long", p, 1, &d), SQL_SUCCESS) << d.message;
  commit();
  expect_observed(line, b, observe("T", 1));
  EXPECT_EQ(value("SELECT count(*) FROM T WHERE DB2GSE.EnvelopesIntersect(SHAPE, SHAPE) = 1"), 1);
}

TEST_F(SpatialValues, NullPointsGiveANullShape) {
  ok("CREATE TABLE T (NAME VARCHAR(40), SHAPE DB2GSE.ST_Polygon, GV_ROW_ID INTEGER)");
  ShapeParams p;
  p.blob_ind = SQL_NULL_DATA;
  // With blob_ind set above and the annotation NULL by default, all fifteen shape parameters are
  // now NULL. Only the name and the row id carry values, so the row is stored with a NULL shape.
  for (SQLLEN& i : p.ind) i = SQL_NULL_DATA;
  Diag d;
  ASSERT_EQ(insert(insert_text("T", typed_constructor("ST_Polygon")), "none", p, 1, &d), SQL_SUCCESS) << d.message;
  ASSERT_EQ(insert(insert_text("T", kGenericConstructor), "none", p, 2, &d), SQL_SUCCESS) << d.message;
  EXPECT_EQ(value("SELECT count(*) FROM T WHERE SHAPE IS NULL"), 2);
}

// Damaged points values: each is refused with an error and leaves no row behind.
TEST_F(SpatialValues, MalformedValuesAreRefusedAndNothingIsStored) {
  ok("CREATE TABLE T (NAME VARCHAR(40), SHAPE DB2GSE.ST_Polygon, GV_ROW_ID INTEGER)");
  ok("CREATE TABLE G (NAME VARCHAR(40), SHAPE DB2GSE.ST_Geometry, GV_ROW_ID INTEGER)");
  // Entry 5 must stay an area, since its points go to the ST_Polygon constructor and column.
  const ShapeSpec area = gsetest::every_kind()[5];
  const Built b = gsetest::build(area, kSrid);
  const std::string good = b.with_trailer();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string long_body = good;
  long_body[8] = static_cast<char>(0x3f);  // a body length past the value
  std::string bad_flag = b.points + b.trailer;
  // The flag is the first byte of the trailer, which begins right after the points, hence the
  // index b.points.size().
  bad_flag[b.points.size()] = 'x';
  std::string bad_point = good;
  bad_point[8 + 8] = static_cast<char>(0xff);  // a varLONG that runs on
  std::string point_as_area = good;
  point_as_area[1] = 1;  // entity point in a polygon column
  const std::vector<Case> cases = {
      {"cut in the head", good.substr(0, 6)},
      {"cut in the feature", good.substr(0, b.points.size() - 3)},
      {"body length past the value", long_body},
      {"trailer one byte short", good.substr(0, good.size() - 1)},
      {"trailer one byte long", good + "x"},
      {"trailer flag not 0 or 1", bad_flag},
      {"coordinates that do not decode", bad_point},
      {"entity of another kind", point_as_area},
  };
  int32_t row_id = 1;
  for (const Case& c : cases) {
    // The other parameters still describe the undamaged shape, so a refusal comes from the changed
    // bytes alone.
    ShapeParams p = params_of(area, b);
    p.blob = c.bytes;
    p.blob_ind = static_cast<SQLLEN>(p.blob.size());
    Diag d;
    EXPECT_EQ(insert(insert_text("T", typed_constructor("ST_Polygon")), c.what, p, row_id, &d), SQL_ERROR) << c.what;
    EXPECT_NE(d.message.find("invalid spatial value"), std::string::npos) << c.what << ": " << d.message;
    // An ST_Geometry column takes every kind, so a value whose fault is its kind is tried only
    // against the polygon column.
    if (std::string(c.what) != "entity of another kind") {
      EXPECT_EQ(insert(insert_text("G", kGenericConstructor), c.what, p, row_id, &d), SQL_ERROR) << c.what;
    }
    ++row_id;
  }
  // A point count that differs from the points' own is a fault too.
  ShapeParams p = params_of(area, b);
  // Here the bytes are whole and only the count sent beside them is one too high, so the typed
  // constructor must compare the two.
  p.numpoints += 1;
  Diag d;
  EXPECT_EQ(insert(insert_text("T", typed_constructor("ST_Polygon")), "count", p, 99, &d), SQL_ERROR);
  commit();
  EXPECT_EQ(value("SELECT count(*) FROM T"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM G"), 0);
}

// The text and binary forms of a stored value are checked as the constructors check points.
TEST_F(SpatialValues, StoredFormsFromOutsideAreChecked) {
  ASSERT_NO_FATAL_FAILURE(store_one_line());
  // A copy of the stored text goes back in unchanged; a damaged one is refused.
  ok("INSERT INTO T SELECT NAME, CAST(CAST(CAST(SHAPE AS VARCHAR(4000)) AS VARCHAR(4000)) AS DB2GSE.ST_Geometry), 2 FROM T");
  Diag d;
  // The text form is hexadecimal, so the two added digits make the value exactly one byte too
  // long.
  EXPECT_EQ(run("INSERT INTO T SELECT NAME, CAST(CAST(CAST(SHAPE AS VARCHAR(4000)) || '00' AS VARCHAR(4000)) AS "
                "DB2GSE.ST_Geometry), 3 FROM T WHERE GV_ROW_ID = 1", &d),
            SQL_ERROR);
  // The original and its unchanged copy; the refused row 3 must not be among them.
  EXPECT_EQ(value("SELECT count(*) FROM T WHERE SHAPE..Points = (SELECT SHAPE..Points FROM T WHERE GV_ROW_ID = 1)"), 2);
  commit();

  // The input makes a value of its own type whatever type it is told (0 included), and of a
  // srid that a spatial reference has.
  const std::string stored = "(SELECT CAST(SHAPE AS VARCHAR(4000)) FROM T WHERE GV_ROW_ID = 1)";
  struct Refused {
    const char* what;
    std::string text;
  } refused[] = {
      {"a line told type 0", "SELECT DB2GSE.ST_Point_in(CAST(" + stored + " AS CSTRING), 0, -1) IS NULL"},
      {"a line told ST_Geometry", "SELECT DB2GSE.ST_Polygon_in(CAST(" + stored +
                                      " AS CSTRING), CAST('db2gse.st_geometry' AS REGTYPE), -1) IS NULL"},
      {"srid 999999", "SELECT CAST(CAST(CAST(SHAPE..srid(999999) AS VARCHAR(4000)) AS VARCHAR(4000)) AS "
                      "DB2GSE.ST_Geometry) IS NULL FROM T WHERE GV_ROW_ID = 1"},
      {"srid -5", "SELECT CAST(CAST(CAST(SHAPE..srid(-5) AS VARCHAR(4000)) AS VARCHAR(4000)) AS DB2GSE.ST_Geometry) "
                  "IS NULL FROM T WHERE GV_ROW_ID = 1"},
  };
  // Every text is a SELECT that only tests the converted value for NULL, so the error must come
  // from the conversion itself and no table is touched. The commit ends the failed transaction
  // before the next case.
  for (const Refused& r : refused) {
    Diag refusal;
    EXPECT_EQ(run(r.text, &refusal), SQL_ERROR) << r.what;
    EXPECT_NE(refusal.message.find("invalid spatial value"), std::string::npos) << r.what << ": " << refusal.message;
    commit();
  }
  // The same value told its own type goes in.
  EXPECT_EQ(value("SELECT count(*) FROM T WHERE DB2GSE.ST_Geometry_in(CAST(" + stored +
                  " AS CSTRING), 0, -1) IS NOT NULL"),
            2);
  commit();
}

// A stored value read as bytes and bound as bytes to a spatial column's marker goes in whole,
// as a bulk load sends it (not as text, which the NUL bytes of every stored value would cut),
// and is checked as any input is.
TEST_F(SpatialValues, StoredBytesBoundToASpatialMarkerGoInWholeAndChecked) {
  ASSERT_NO_FATAL_FAILURE(store_one_line());
  // The stored form, from its text form (\x and the hex digits of its bytes).
  std::string text(4000, '\0');
  SQLHSTMT read = stmt();
  SQLLEN text_length = 0;
  ASSERT_EQ(SQLExecDirect(read, sql("SELECT CAST(SHAPE AS VARCHAR(4000)) FROM T WHERE GV_ROW_ID = 1"), SQL_NTS),
            SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(read), SQL_SUCCESS);
  // Plain SQL_SUCCESS is required, because a value cut to fit the buffer would return
  // SQL_SUCCESS_WITH_INFO. The length given back then sizes the string.
  ASSERT_EQ(SQLGetData(read, 1, SQL_C_CHAR, text.data(), static_cast<SQLLEN>(text.size()), &text_length), SQL_SUCCESS);
  SQLFreeHandle(SQL_HANDLE_STMT, read);
  text.resize(static_cast<size_t>(text_length));
  ASSERT_EQ(text.compare(0, 2, "\\x"), 0) << text;
  std::vector<char> stored;
  // Starts after the \x and takes two digits for each byte: \x0107 would give the bytes 1 and 7.
  for (size_t at = 2; at + 1 < text.size(); at += 2)
    stored.push_back(static_cast<char>(std::stoi(text.substr(at, 2), nullptr, 16)));
  const auto length = static_cast<SQLLEN>(stored.size());
  // Without a zero byte in the value, a driver that sent it as text would pass too, and the test
  // would prove nothing.
  ASSERT_NE(std::memchr(stored.data(), 0, stored.size()), nullptr) << "a stored value holds NUL bytes";
  // Both rounds use row id 2. The whole value goes in first and the short one must be refused, so
  // the count at the end is the original and one copy.
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "one byte short" : "as read");
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLPrepare(s, sql("INSERT INTO T (NAME, SHAPE, GV_ROW_ID) VALUES ('copy', ?, 2)"), SQL_NTS), SQL_SUCCESS);
    // This one variable is the length and, by its address, the indicator, so it has to stay in
    // scope until SQLExecute. One less drops the last byte.
    SQLLEN sent = damaged ? length - 1 : length;
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, static_cast<SQLULEN>(sent), 0, stored.data(), sent,
                     &sent);
    const SQLRETURN rc = SQLExecute(s);
    const Diag d = diag_of(SQL_HANDLE_STMT, s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    if (damaged) {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_NE(d.message.find("invalid spatial value"), std::string::npos) << d.message;
    } else {
      EXPECT_EQ(rc, SQL_SUCCESS) << d.message;
    }
    commit();
  }
  EXPECT_EQ(value("SELECT count(*) FROM T WHERE SHAPE..Points = (SELECT SHAPE..Points FROM T WHERE GV_ROW_ID = 1) "
                  "AND SHAPE..Srid = " + std::to_string(kSrid)),
            2);
}

TEST_F(SpatialValues, SpatialColumnsDescribeAsBlobsWithTheirTypeNames) {
  ok("CREATE TABLE T (NAME VARCHAR(40), A DB2GSE.ST_Polygon, B DB2GSE.ST_Geometry, C DB2GSE.ST_MultiLineString, "
     "D DB2GSE.ST_GeometryCollection, GV_ROW_ID INTEGER)");
  SQLHSTMT s = stmt();
  // The statement is prepared and never executed, so the column descriptions must be available
  // from the prepare alone, and the table can stay empty.
  ASSERT_EQ(SQLPrepare(s, sql("SELECT A, B, C, D, A..Points, NAME FROM T"), SQL_NTS), SQL_SUCCESS);
  struct Expected {
    SQLSMALLINT type;
    const char* name;
  };
  // In the order of the select list. A..Points is an ordinary BLOB and not a spatial type, which
  // is why the structured type name is asked only of the first four columns.
  const Expected expected[] = {{SQL_BLOB, "ST_POLYGON"},        {SQL_BLOB, "ST_GEOMETRY"}, {SQL_BLOB, "ST_MULTILINESTRING"},
                               {SQL_BLOB, "ST_GEOMCOLLECTION"}, {SQL_BLOB, "BLOB"},        {SQL_VARCHAR, "VARCHAR"}};
  for (SQLUSMALLINT i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    SQLCHAR name[64];
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeCol(s, i + 1, name, sizeof name, &name_length, &type, &size, &digits, &nullable), SQL_SUCCESS);
    EXPECT_EQ(type, expected[i].type);
    SQLLEN number = 0;
    ASSERT_EQ(SQLColAttribute(s, i + 1, SQL_DESC_TYPE, nullptr, 0, nullptr, &number), SQL_SUCCESS);
    EXPECT_EQ(number, expected[i].type);
    SQLCHAR text[64] = {};
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLColAttribute(s, i + 1, SQL_DESC_TYPE_NAME, text, sizeof text, &length, nullptr), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(text), expected[i].name);
    if (i < 4) {
      ASSERT_EQ(SQLColAttribute(s, i + 1, SQL_DESC_STRUCTURED_TYPE, text, sizeof text, &length, nullptr), SQL_SUCCESS);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(text)), std::string("DB2GSE.") + expected[i].name);
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);

  // The catalogue's column list says the same.
  s = stmt();
  std::string upper_schema = schema;
  // Unquoted names are upper case in a DB2 catalogue, so the schema is passed in that form. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper_schema) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(SQLColumns(s, nullptr, 0, sql(upper_schema), SQL_NTS, sql("T"), SQL_NTS, sql("%"), SQL_NTS), SQL_SUCCESS);
  // In the order of the CREATE TABLE, as SQLColumns returns columns by position. Column D keeps
  // the name it was declared with, ST_GEOMETRYCOLLECTION, where the describe above answers
  // ST_GEOMCOLLECTION; the two lists differ on purpose.
  const Expected listed[] = {{SQL_VARCHAR, "VARCHAR"},          {SQL_BLOB, "ST_POLYGON"},
                             {SQL_BLOB, "ST_GEOMETRY"},         {SQL_BLOB, "ST_MULTILINESTRING"},
                             {SQL_BLOB, "ST_GEOMETRYCOLLECTION"}, {SQL_INTEGER, "INTEGER"}};
  for (const Expected& e : listed) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    SQLSMALLINT type = 0;
    char type_name[64] = {};
    SQLLEN ind = 0;
    // In the result of SQLColumns, column 5 is DATA_TYPE and column 6 is TYPE_NAME. The buffer
    // length of 0 does no harm, as it is ignored for a fixed-size C type.
    SQLGetData(s, 5, SQL_C_SSHORT, &type, 0, &ind);
    SQLGetData(s, 6, SQL_C_CHAR, type_name, sizeof type_name, &ind);
    EXPECT_EQ(type, e.type);
    EXPECT_STREQ(type_name, e.name);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

}  // namespace
