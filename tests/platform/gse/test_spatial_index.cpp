// The spatial index: the envelope query the layer code sends (EnvelopesIntersect(constructor,
// SHAPE) = 1, translated by the statement layer) runs as an index scan on the index that the
// layer code creates, and finds exactly the shapes whose envelopes overlap the window, as a
// sequential scan and a plain computation do, on 10,000 random shapes.
#include <libpq-fe.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/cli/cli_fixture.h"
#include "platform/gse/gse_shapes.h"

namespace {

using clitest::diag_of;
using clitest::sql;
using gsetest::ShapeSpec;

constexpr int kShapes = 10000;
constexpr int kSpace = 1000000;

const char* kEnvelopeQuery =
    "SELECT GV_ROW_ID FROM SHAPES WHERE  DB2GSE.EnvelopesIntersect( DB2GSE.PolyFromGvb(cast (? as blob(1m)),cast "
    "(NULL as varchar(255))),SHAPE) = 1 ";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\\\\x";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

ShapeSpec rectangle(int x0, int y0, int x1, int y1) {
  return {"window", GM_AREA, {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}}};
}

class SpatialIndex : public clitest::CliTest {
 protected:
  struct Envelope {
    double minx, miny, maxx, maxy;
  };

  // Loads the shapes in one statement (the index is what is tested here, not the insert road).
  void load(std::vector<Envelope>& envelopes) {
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> where(0, kSpace - 2000);
    std::uniform_int_distribution<int> size(1, 2000);
    std::string array = "{";
    for (int i = 0; i < kShapes; ++i) {
      const int x = where(random), y = where(random);
      ShapeSpec spec = i % 2 ? ShapeSpec{"point", GM_POINT, {{x, y}}} : rectangle(x, y, x + size(random), y + size(random));
      const gsetest::Built b = gsetest::build(spec, 1);
      envelopes.push_back({b.extent.minx, b.extent.miny, b.extent.maxx, b.extent.maxy});
      array += (i ? ",\"" : "\"") + hex(b.with_trailer()) + "\"";
    }
    array += "}";
    native("CREATE TABLE SHAPES (SHAPE DB2GSE.ST_Geometry, GV_ROW_ID INTEGER); "
           "INSERT INTO SHAPES SELECT DB2GSE.GeometryFromGvb(b, NULL), i FROM unnest('" + array +
           "'::bytea[]) WITH ORDINALITY AS u(b, i)");
  }

  std::set<int> query(const std::string& text, const std::string& window, std::string* plan = nullptr,
                      SQLRETURN expected = SQL_SUCCESS) {
    SQLHSTMT s = stmt();
    std::set<int> ids;
    EXPECT_EQ(SQLPrepare(s, sql(text), SQL_NTS), SQL_SUCCESS) << diag_of(SQL_HANDLE_STMT, s).message;
    std::string bytes = window;
    SQLLEN length = static_cast<SQLLEN>(bytes.size());
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, bytes.size(), 0, bytes.data(), length, &length);
    EXPECT_EQ(SQLExecute(s), expected) << diag_of(SQL_HANDLE_STMT, s).message;
    char line[1024];
    SQLLEN ind = 0;
    while (SQLFetch(s) == SQL_SUCCESS) {
      SQLGetData(s, 1, SQL_C_CHAR, line, sizeof line, &ind);
      if (plan) *plan += std::string(line) + "\n";
      else ids.insert(std::atoi(line));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return ids;
  }
};

TEST_F(SpatialIndex, EnvelopeQueriesUseTheIndexAndFindWhatASequentialScanFinds) {
  std::vector<Envelope> envelopes;
  load(envelopes);
  ok("CREATE INDEX SHAPES_IX ON " + schema + ".SHAPES (SHAPE) EXTEND USING db2gse.spatial_index (1000,0,0) ");
  ok("ANALYZE SHAPES");
  commit();

  const std::string small = gsetest::build(rectangle(500000, 500000, 510000, 510000), 1).with_trailer();
  std::string plan;
  query(std::string("EXPLAIN ") + kEnvelopeQuery, small, &plan);
  EXPECT_NE(plan.find("Index Scan"), std::string::npos) << plan;
  EXPECT_NE(plan.find("shapes_ix"), std::string::npos) << plan;

  std::mt19937 random(7);
  std::uniform_int_distribution<int> where(0, kSpace);
  for (int w = 0; w < 25; ++w) {
    int x0 = where(random), y0 = where(random), side = 1000 << (w % 8);
    const gsetest::Built window = gsetest::build(rectangle(x0, y0, x0 + side, y0 + side), 1);
    std::set<int> expected;
    for (int i = 0; i < kShapes; ++i) {
      const Envelope& e = envelopes[static_cast<size_t>(i)];
      if (e.minx <= window.extent.maxx && window.extent.minx <= e.maxx && e.miny <= window.extent.maxy &&
          window.extent.miny <= e.maxy)
        expected.insert(i + 1);
    }
    const std::set<int> indexed = query(kEnvelopeQuery, window.with_trailer());
    ok("SET enable_indexscan = off");
    ok("SET enable_bitmapscan = off");
    const std::set<int> scanned = query(kEnvelopeQuery, window.with_trailer());
    ok("RESET enable_indexscan");
    ok("RESET enable_bitmapscan");
    EXPECT_EQ(indexed, expected) << "window " << w;
    EXPECT_EQ(scanned, expected) << "window " << w;
  }
  // A window touching a point exactly on its edge finds it (envelopes that touch intersect).
  const Envelope& point = envelopes[1];
  const int px = static_cast<int>(point.minx), py = static_cast<int>(point.miny);
  EXPECT_EQ(query(kEnvelopeQuery, gsetest::build(rectangle(px, py, px + 10, py + 10), 1).with_trailer()).count(2), 1u);
  EXPECT_EQ(query(kEnvelopeQuery, gsetest::build(rectangle(px + 1, py, px + 10, py + 10), 1).with_trailer()).count(2), 0u);

  // The spatial filter's other search shapes: a point for an envelope of no size, a line for
  // one of no width; each finds what overlaps its envelope.
  auto text_with = [](const char* constructor) {
    return std::string("SELECT GV_ROW_ID FROM SHAPES WHERE  DB2GSE.EnvelopesIntersect( DB2GSE.") + constructor +
           "(cast (? as blob(1m)),cast (NULL as varchar(255))),SHAPE) = 1 ";
  };
  const Envelope& box = envelopes[0];  // a rectangle
  const int bx = static_cast<int>(box.minx) + 1, by = static_cast<int>(box.miny) + 1;
  const std::set<int> at_point =
      query(text_with("PointFromGvb"), gsetest::build({"p", GM_POINT, {{bx, by}}}, 1).with_trailer());
  EXPECT_EQ(at_point.count(1), 1u);
  const std::set<int> on_line = query(text_with("LineFromGvb"),
                                      gsetest::build({"l", GM_SIMPLE_LINE, {{bx, 0}, {bx, kSpace}}}, 1).with_trailer());
  EXPECT_EQ(on_line.count(1), 1u);
  std::set<int> crossing;
  for (int i = 0; i < kShapes; ++i) {
    const Envelope& e = envelopes[static_cast<size_t>(i)];
    if (e.minx <= bx && bx <= e.maxx) crossing.insert(i + 1);
  }
  EXPECT_EQ(on_line, crossing);
  // A point search shape refuses points of another kind.
  EXPECT_TRUE(query(text_with("PointFromGvb"), gsetest::build(rectangle(1, 1, 5, 5), 1).with_trailer(), nullptr,
                    SQL_ERROR)
                  .empty());
  commit();
}

}  // namespace
