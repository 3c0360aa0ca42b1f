// Fixture of the layer-query tests: a point layer GVB.CITIES (and a second table) whose shapes
// are written through the Spatial Extender's constructor, a stream of the user GVB, and the
// query description and state query record the stream handlers would pass.
#ifndef GVB_TEST_QUERY_FIXTURE_H
#define GVB_TEST_QUERY_FIXTURE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/layer_fixture.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_query_build.h"

namespace query_test {

// Writes each byte as two hex digits inside a PostgreSQL bytea literal: the bytes 01 ff become
// '\x01ff'::bytea. The loop variable is unsigned so that a byte above 127 gives an index from 0 to
// 15 and not a negative one.
inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "'\\x";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + "'::bytea";
}

// A query description over owned strings.
struct Query {
  // The strings own the characters, while columns, tables, construct and info point at them or at
  // each other. Use the object where it was built, and do not change the strings afterwards.
  std::vector<std::string> column_texts, table_texts;
  std::vector<char*> columns, tables;
  std::string where, by;
  GV_SQL_CONSTRUCT construct{};
  GV_QUERYINFO info{};
  Query(std::vector<std::string> cols, std::vector<std::string> tabs, std::string where_clause = "",
        std::string by_clause = "")
      : column_texts(std::move(cols)), table_texts(std::move(tabs)), where(std::move(where_clause)),
        by(std::move(by_clause)) {
    // Pointers are taken from the members after the arguments have moved in, and data() of each
    // pointer vector is read after its last push_back, which could have moved its storage.
    for (auto& c : column_texts) columns.push_back(c.data());
    for (auto& t : table_texts) tables.push_back(t.data());
    construct.num_tables = static_cast<int32_t>(tables.size());
    construct.tables = tables.data();
    // An empty clause is passed as a null pointer, not as an empty string.
    construct.where_clause = where.empty() ? nullptr : where.data();
    info.num_columns = static_cast<int32_t>(columns.size());
    info.columns = columns.data();
    info.construct = &construct;
    info.by_clause = by.empty() ? nullptr : by.data();
  }
};

class QueryTest : public layer_test::LayerTest {
 protected:
  DB_STREAM* stream = nullptr;
  std::vector<gsetest::Built> shapes;

  void SetUp() override {
    layer_test::LayerTest::SetUp();
    sql("CREATE TABLE gvb.cities (name VARCHAR(20), pop INTEGER, shape db2gse.st_point, gv_row_id INTEGER);"
        "CREATE TABLE gvb.rivers (name VARCHAR(20), len INTEGER, geom db2gse.st_linestring, gv_row_id INTEGER);"
        "CREATE TABLE gvb.notes (id INTEGER, body BYTEA)");
    add_layer(1, "GVB", "CITIES", "SHAPE", 2);
    add_layer(2, "GVB", "RIVERS", "GEOM", 8);
    layer_test::layer_tables() = {"GVB.CITIES", "GVB.RIVERS"};
    // Gives cities c0, c1, c2 the points (1,2), (11,22), (21,42), pop 0, 500, 1000 and row ids 1,
    // 2, 3. The built shapes stay in the member vector for tests to compare with.
    for (int i = 0; i < 3; ++i) {
      shapes.push_back(gsetest::build({"p", GM_POINT, {{10 * i + 1, 20 * i + 2}}}, 1));
      sql("INSERT INTO gvb.cities VALUES ('c" + std::to_string(i) + "', " + std::to_string(500 * i) +
          ", db2gse.pointfromgvb(" + hex(shapes.back().with_trailer()) + ", NULL), " + std::to_string(i + 1) + ")");
    }
    ASSERT_EQ(DB_stream_init(&stream, instance, DB_STREAM_USER_TAG{"GVB", {}}, DB_STREAM_SPEC{}), 0);
  }
  // The stream goes before the base class tears its instance down. DB_stream_free is followed by a
  // free of the structure itself, and the check covers a SetUp that failed before the stream
  // existed.
  void TearDown() override {
    if (stream) DB_stream_free(stream);
    std::free(stream);
    layer_test::LayerTest::TearDown();
  }
  // Joins the parts of the stream's current query into one statement, or gives an empty string
  // while there is no query or no select text. Of the other parts, by_clause alone may be null.
  std::string text() const {
    const DB_LAYER_QUERY* q = stream->query;
    if (!q || !q->select_text) return "";
    return std::string(q->select_text) + q->from_text + q->where_text + (q->by_clause ? q->by_clause : "");
  }
};

// The state query of one versioned table (registration 7, alias V__7, columns NAME, SHAPE and
// GV_ROW_ID) read as of state 1 on the lineage "0,1".
struct StateOneQuery {
  std::vector<std::string> names{"NAME", "SHAPE", "GV_ROW_ID"};
  std::vector<char*> pointers;
  DB_STATE_QUERY_TABLE entry{};
  std::string lineage = "0,1";
  DB_STATE_QUERY record{};

  // Chains the parts together: record points at entry and lineage, entry at pointers, and pointers
  // at the characters in names. The table name is the one thing a test chooses.
  explicit StateOneQuery(const char* table) {
    for (auto& n : names) pointers.push_back(n.data());
    std::snprintf(entry.table_name, sizeof entry.table_name, "%s", table);
    entry.registration_id = 7;
    std::strcpy(entry.rowid_column, "GV_ROW_ID");
    entry.column_names = pointers.data();
    entry.column_count = 3;
    std::strcpy(entry.alias, "V__7");
    record.kind = 2;
    record.source_state_id = 1;
    record.source_lineage = lineage.data();
    record.tables = &entry;
    record.table_count = 1;
  }
  // A copy's pointers would still lead into the object it was copied from, so copying is ruled
  // out.
  StateOneQuery(const StateOneQuery&) = delete;
  StateOneQuery& operator=(const StateOneQuery&) = delete;
};

}  // namespace query_test

#endif
