// Query execution and row fetch over the array-fetch buffers: a layer query from its build to
// -4 with the compressed features equal to the inserted bytes, the appended row id kept from
// the caller, a repeated feature of a join, a long blob in the row and in segments,
// re-execution, wide rows, an oversized shape of a versioned row read from its state, and a
// user's view layer read by the administrator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/svrsys/layer/query_fixture.h"
#include "svrsys/layer/layer_fetch_buffers.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_exec.h"
#include "system/gvb_status.h"
#include "system/strm_buf.h"

namespace {

using query_test::Query;

std::string g_database;
// Gives the same owner and the database in g_database whatever id is asked for, which is enough
// here because the tests' tables are in schema gvb.
int32_t registration_by_id(void*, int32_t, REGISTRATION* out) {
  *out = REGISTRATION{};
  std::strcpy(out->owner, "GVB");
  std::snprintf(out->database_name, sizeof out->database_name, "%s", g_database.c_str());
  return 0;
}

class QueryExec : public query_test::QueryTest {
 protected:
  // One destination for each kind of column. Two columns of the same kind in one query would write
  // to the same place, so a test selects at most one whose value it reads.
  GmShape* shape = nullptr;
  char name[64] = {};
  int32_t id = 0;
  sb_blob blob{};
  std::vector<unsigned char> blob_data = std::vector<unsigned char>(60000);

  void SetUp() override {
    config.registration_by_id_fn = registration_by_id;
    query_test::QueryTest::SetUp();
    g_database = dbname;
    GmShapeCreate(nullptr, &shape);
    blob.data = blob_data.data();
    // Smaller than the 100,000-byte value of the segment test on purpose, so that a fetch fills
    // the buffer and leaves a remainder to read.
    blob.capacity = 60000;
  }
  void TearDown() override {
    query_test::QueryTest::TearDown();
    // The compressed feature hangs on the shape, so it is freed while the shape still exists.
    GVS_comp_feature_free(shape);
    GmShapeFree(shape);
  }
  // Builds, describes and executes; the caller's values by column name.
  int run(Query& q, int16_t* count, DB_COLUMN_DEF** defs, std::vector<void*>& values,
          const DB_STATE_QUERY* state = nullptr) {
    DB_stream_close(stream, 0, 0);
    int status = DB_stream_init_query_layer(stream, &q.info, state, nullptr, nullptr);
    if (status != 0) return status;
    // Describing comes before executing because the column types decide which destination each
    // value gets. On success the caller owns defs and releases it with std::free.
    status = DB_stream_describe_sql(stream, nullptr, count, defs, nullptr);
    if (status != 0) return status;
    values.assign(static_cast<size_t>(*count), nullptr);
    for (int i = 0; i < *count; ++i) {
      switch ((*defs)[i].column_type) {
        case SB_COLUMN_SHAPE: values[i] = shape; break;
        case SB_COLUMN_STRING: values[i] = name; break;
        case SB_COLUMN_BLOB: values[i] = &blob; break;
        // Columns of the remaining types are taken for 32-bit integers, so a query with a wider
        // type needs a case of its own.
        default: values[i] = &id;
      }
    }
    return DB_stream_execute_query(stream, 0, 0, values.data());
  }
  // Runs the query to its end: its number of rows, -1 when it does not run.
  int rows_of(Query& q) {
    int16_t count = 0;
    DB_COLUMN_DEF* defs = nullptr;
    std::vector<void*> values;
    if (run(q, &count, &defs, values) != 0) return -1;
    std::free(defs);
    std::vector<int16_t> indicators(static_cast<size_t>(count));
    // The loop below stops at any status but 0, so a fetch that fails midway shows up as a smaller
    // count, not as -1.
    int32_t row_id = 0, rows = 0;
    while (DB_stream_fetch_row(stream, 0, values.data(), indicators.data(), nullptr, &row_id) == 0) ++rows;
    return rows;
  }
  // The compressed bytes the last fetch left in the shape, or an empty string when there is no
  // buffer.
  std::string feature() const {
    return std::string(reinterpret_cast<const char*>(shape->comp_buffer),
                       static_cast<size_t>(shape->comp_buffer ? GVS_get_compressed_buffer_size(shape) : 0));
  }
};

TEST_F(QueryExec, LayerQueryToTheEnd) {
  // The cities are named c0 to c2 in the order of row ids 1 to 3, so ordering by name lets the
  // loop derive the name, row id and feature from i.
  Query q({"NAME", "SHAPE"}, {"CITIES"}, "", "order by name");
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  std::vector<void*> values;
  ASSERT_EQ(run(q, &count, &defs, values), 0) << stream->xerr.message;
  ASSERT_EQ(count, 2) << "the appended GV_ROW_ID is not the caller's";
  EXPECT_EQ(defs[1].column_type, SB_COLUMN_SHAPE);
  std::free(defs);
  int16_t indicators[2];
  for (int i = 0; i < 3; ++i) {
    int32_t row_id = 0;
    ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), 0) << i;
    // The row id was not selected; it arrives through its own output argument, from the item the
    // build appended.
    EXPECT_EQ(row_id, i + 1);
    EXPECT_STREQ(name, ("c" + std::to_string(i)).c_str());
    // In these tests indicator 2 goes with a value that was delivered, 1 with NULL and 3 with a
    // feature repeated from the row before.
    EXPECT_EQ(indicators[0], 2);
    EXPECT_EQ(indicators[1], 2);
    EXPECT_EQ(shape->fid, i + 1);
    EXPECT_EQ(shape->numofpts, 1);
    EXPECT_EQ(shape->entity, GM_POINT);
    // The first 8 bytes of a points value come before the compressed feature, so they are skipped
    // in the comparison.
    EXPECT_EQ(feature(), shapes[static_cast<size_t>(i)].points.substr(8)) << "row " << i;
  }
  int32_t row_id = 0;
  EXPECT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), -4);
  // Fetching again after the end must give the end again, not an error or a new run.
  EXPECT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), -4);
}

// The administrator reads a user's layer on a view: the view's function runs with the reader's
// rights, as PostgreSQL runs it for any role that reads another's view (what the README lists
// among what the system does not do).
TEST_F(QueryExec, AUsersViewLayerRunsItsFunctionsAsTheAdministratorWhoReadsIt) {
  const std::string admin = svrsys_test::env("GVB_ADMIN_USER");
  // The function records current_user whenever the view calls it. Function and view are handed to
  // the ordinary role after their creation. INSERT on marks is open to everyone, so the record is
  // written whichever role the function runs as.
  super_sql("CREATE TABLE oth.marks (who NAME); GRANT INSERT ON oth.marks TO PUBLIC; "
            "CREATE FUNCTION oth.mark() RETURNS BOOLEAN LANGUAGE plpgsql AS $$ BEGIN INSERT INTO oth.marks VALUES "
            "(current_user); RETURN true; END $$; "
            "CREATE VIEW oth.viewed AS SELECT name, shape, gv_row_id FROM gvb.cities WHERE oth.mark(); "
            "GRANT USAGE ON SCHEMA gvb TO " + role + "; GRANT SELECT ON gvb.cities TO " + role + "; "
            "ALTER FUNCTION oth.mark() OWNER TO " + role + "; ALTER VIEW oth.viewed OWNER TO " + role + "; "
            "GRANT SELECT ON oth.viewed TO " + admin);
  add_layer(3, "OTH", "VIEWED", "SHAPE", 2 | DB_LAYER_ON_VIEW);
  layer_test::layer_tables().insert("OTH.VIEWED");
  Query q({"NAME", "SHAPE"}, {"OTH.VIEWED"});
  EXPECT_EQ(rows_of(q), 3) << stream->xerr.message;
  // The rows written by the view's function belong to this transaction, and no other session could
  // see them before the commit.
  ASSERT_EQ(db_commit(), 0);
  // DISTINCT folds the repeated calls into one name, so the result equals the administrator only
  // if no other role ran the function.
  EXPECT_EQ(super_sql("SELECT string_agg(DISTINCT who, ',') FROM oth.marks"), admin);
}

TEST_F(QueryExec, LayerQueryExecutedAgainMidway) {
  Query q({"NAME", "SHAPE"}, {"CITIES"}, "", "order by name");
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  std::vector<void*> values;
  ASSERT_EQ(run(q, &count, &defs, values), 0) << stream->xerr.message;
  std::free(defs);
  int16_t indicators[2];
  int32_t row_id = 0;
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), 0);
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), 0);
  EXPECT_EQ(row_id, 2);
  // Two of three rows have been read, so the array fetch may still hold the third. Executing again
  // must discard what is buffered and begin at row 1.
  ASSERT_EQ(DB_stream_execute_query(stream, 0, 0, values.data()), 0) << stream->xerr.message;
  std::vector<int32_t> ids;
  while (DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id) == 0) {
    ids.push_back(row_id);
    // Checks the feature as well as the id, since a shape left over from the first run could
    // otherwise go unnoticed. Row ids start at 1 and the shapes at index 0.
    EXPECT_EQ(feature(), shapes[static_cast<size_t>(row_id - 1)].points.substr(8));
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(QueryExec, RepeatedFeatureOfAJoinAnswersHeld) {
  sql("INSERT INTO gvb.notes VALUES (2, NULL), (2, NULL), (3, NULL)");
  // Ordering by the note's id puts the two rows of city 2 next to each other, which is what makes
  // the second one a repeat.
  Query q({"SHAPE", "NOTES.ID"}, {"CITIES", "NOTES"}, "CITIES.GV_ROW_ID = NOTES.ID", "order by NOTES.ID");
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  std::vector<void*> values;
  ASSERT_EQ(run(q, &count, &defs, values), 0) << stream->xerr.message;
  std::free(defs);
  int16_t indicators[2];
  int32_t row_id = 0;
  std::vector<int> seen;
  while (DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id) == 0) seen.push_back(indicators[0]);
  // City 2 arrives with its shape (2), then again as held (3), and city 3 brings a new shape (2).
  // City 1 has no note and does not appear.
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 2}));
}

TEST_F(QueryExec, LongBlobInTheRowAndInSegments) {
  std::string body(100000, '\0');
  // The pattern repeats every 256 bytes and 60,000 is not a multiple of 256, so a segment that
  // wrongly restarted at the beginning would not match.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  sql("INSERT INTO gvb.notes VALUES (1, " + query_test::hex(body) + "), (2, ''::bytea), (3, NULL)");
  Query q({"ID", "BODY"}, {"NOTES"}, "", "order by id");
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  std::vector<void*> values;
  ASSERT_EQ(run(q, &count, &defs, values), 0) << stream->xerr.message;
  ASSERT_EQ(count, 2);
  EXPECT_EQ(defs[1].column_type, SB_COLUMN_BLOB);
  std::free(defs);
  int16_t indicators[2];
  int32_t row_id = 0;
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), 0) << stream->xerr.message;
  EXPECT_EQ(id, 1);
  // The row delivers only what the caller's buffer can take; the other 40,000 bytes wait for
  // segment reads.
  ASSERT_EQ(blob.length, 60000);
  std::string got(reinterpret_cast<char*>(blob.data), 60000);
  std::vector<unsigned char> rest(100000);
  int32_t length = 0;
  // Column 1 counts from 0. The read continues where the row's part ended and returns 40,000 bytes
  // although 100,000 were asked for.
  EXPECT_EQ(DB_stream_get_blob_segment(stream, 1, 100000, &length, rest.data()), 0);
  ASSERT_EQ(length, 40000);
  got.append(reinterpret_cast<char*>(rest.data()), 40000);
  EXPECT_EQ(got, body);
  // Once the value is used up, a further read still succeeds and reports length 0, which is how a
  // caller knows it is finished.
  EXPECT_EQ(DB_stream_get_blob_segment(stream, 1, 100000, &length, rest.data()), 0);
  EXPECT_EQ(length, 0);
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), 0);
  EXPECT_EQ(indicators[1], 1) << "an empty blob is NULL";
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), 0);
  EXPECT_EQ(indicators[1], 1);
  EXPECT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), -4);
}

TEST_F(QueryExec, ReExecutionWhileTheCursorIsOpen) {
  sql("INSERT INTO gvb.notes VALUES (1, NULL), (2, NULL)");
  Query q({"ID"}, {"NOTES"}, "", "order by id");
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  std::vector<void*> values;
  ASSERT_EQ(run(q, &count, &defs, values), 0) << stream->xerr.message;
  std::free(defs);
  int16_t indicators[1];
  int32_t row_id = 0;
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), 0);
  EXPECT_EQ(id, 1);
  // The same check as for the layer query, here on a table without a shape: the cursor is still
  // open with row 2 unread.
  ASSERT_EQ(DB_stream_execute_query(stream, 0, 0, values.data()), 0) << stream->xerr.message;
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), 0);
  EXPECT_EQ(id, 1) << "the second execution starts again";
}

TEST_F(QueryExec, WideRowsGetABufferOfTheirSize) {
  std::string columns, select_list;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    columns += ", c" + std::to_string(i) + " VARCHAR(2000)";
    // Upper case, unlike the table definition, as the other queries here name their columns.
    names.push_back("C" + std::to_string(i));
  }
  sql("CREATE TABLE gvb.wide (id INTEGER" + columns + "); INSERT INTO gvb.wide (id, c39) VALUES (1, repeat('z', 2000))");
  Query q(names, {"WIDE"});
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  std::vector<void*> values;
  ASSERT_EQ(run(q, &count, &defs, values), 0) << stream->xerr.message;
  std::free(defs);
  // Each of the 40 columns needs 2000 characters and a terminator, so one row takes at least
  // 80,040 bytes. The size is read after execution; no fetch is needed for it.
  EXPECT_GE(stream->query->fetch->attr_buffer_size, 40 * 2001);
}

TEST_F(QueryExec, OversizedShapeOfAVersionedRowComesFromItsState) {
  sql("CREATE TABLE gvb.tracks (name VARCHAR(20), shape db2gse.st_linestring, gv_row_id INTEGER);"
      "CREATE TABLE gvb.a7 (name VARCHAR(20), shape db2gse.st_linestring, gv_row_id INTEGER, gvb_state_id INTEGER);"
      "CREATE TABLE gvb.d7 (gvb_deletes_row_id INTEGER, gvb_state_id INTEGER, deleted_at INTEGER)");
  add_layer(4, "GVB", "TRACKS", "SHAPE", 8);
  layer_test::layer_tables().insert("GVB.TRACKS");
  gsetest::ShapeSpec spec{"long", GM_LINE, {}};
  // Point 1 is (1000, 100001) and point 2 is (2000, 2): y jumps by about 100,000 at each step, so
  // neighbouring points stay far apart and the compressed form stays long.
  for (int i = 0; i < 260000; ++i) spec.points.push_back({i * 1000 % 2000000, (i % 2) * 100000 + i % 1000});
  gsetest::Built big = gsetest::build(spec, 1);
  // Guards the purpose of the test: a shape that fitted the fetch buffer would never take the
  // separate read.
  ASSERT_GT(big.points.size(), static_cast<size_t>(DB_FETCH_SHAPE_BUFFER_SIZE));
  gsetest::Built small = gsetest::build({"short", GM_LINE, {{1, 1}, {5, 9}}}, 1);
  // The base table holds an old, short version of row 9; the state's version lives in A7.
  sql("INSERT INTO gvb.tracks VALUES ('old', db2gse.linefromgvb(" + query_test::hex(small.with_trailer()) +
      ", NULL), 9);"
      "INSERT INTO gvb.d7 VALUES (9, 0, 1);"
      "INSERT INTO gvb.a7 VALUES ('new', db2gse.linefromgvb(" + query_test::hex(big.with_trailer()) + ", NULL), 9, 1)");
  // The D7 row says that row 9 of state 0 is deleted at state 1, and A7 adds row 9 at state 1.
  // Seen from state 1, only 'new' remains. A separate read that went to the base table by row id
  // would bring back the short line instead.
  query_test::StateOneQuery versioned("TRACKS");
  DB_STATE_QUERY& record = versioned.record;

  Query q({"NAME", "SHAPE"}, {"TRACKS"});
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  std::vector<void*> values;
  ASSERT_EQ(run(q, &count, &defs, values, &record), 0) << stream->xerr.message;
  std::free(defs);
  int16_t indicators[2];
  int32_t row_id = 0;
  ASSERT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), 0) << stream->xerr.message;
  EXPECT_STREQ(name, "new");
  EXPECT_EQ(row_id, 9);
  EXPECT_EQ(shape->numofpts, 260000);
  // Compared as a boolean because EXPECT_EQ would print both very long byte strings on a mismatch.
  EXPECT_TRUE(feature() == big.points.substr(8)) << "the state's version, byte for byte";
  EXPECT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), -4);
}

// A shape value whose compressed feature claims more bytes than the value has: the fetch ends
// with the decode's status instead of dropping the row. The layer's column holds raw points
// values here (a bytea read through a points function of the test's own).
TEST_F(QueryExec, ACorruptShapeEndsTheFetchWithItsStatus) {
  super_sql("CREATE OR REPLACE FUNCTION db2gse.points(bytea) RETURNS bytea LANGUAGE sql IMMUTABLE AS 'SELECT $1'");
  sql("CREATE TABLE gvb.raw (name VARCHAR(20), shape BYTEA, gv_row_id INTEGER)");
  add_layer(5, "GVB", "RAW", "SHAPE", 2);
  layer_test::layer_tables().insert("GVB.RAW");
  std::string bad = shapes[0].points;
  // Filled with zeros so that all three bytes copied below are defined, however many the encoding
  // of 5000 uses.
  unsigned char claim[8] = {};
  GVS_encode_varLONG(5000, claim);
  // Overwrites the start of the feature, just after the 8 leading bytes, with as many bytes as it
  // removes. The value keeps its length and only the claimed size changes.
  bad.replace(8, 3, reinterpret_cast<char*>(claim), 3);
  sql("INSERT INTO gvb.raw VALUES ('bad', " + query_test::hex(bad) + ", 1), ('good', " +
      query_test::hex(shapes[1].points) + ", 2)");
  Query q({"NAME", "SHAPE"}, {"RAW"}, "", "order by gv_row_id");
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  std::vector<void*> values;
  ASSERT_EQ(run(q, &count, &defs, values), 0) << stream->xerr.message;
  std::free(defs);
  int16_t indicators[2];
  int32_t row_id = 0;
  // The 'bad' row sorts first by row id, so the first fetch meets it, and its shape is reported as
  // NULL alongside the status.
  EXPECT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(indicators[1], 1);
  EXPECT_EQ(DB_stream_fetch_row(stream, 0, values.data(), indicators, nullptr, &row_id), -4)
      << "the failed fetch freed the statement";
}

TEST(Comparison, OrdersInt32Values) {
  // Comp takes pointers to the values, as a qsort comparison does, and these checks hold it to
  // exactly -1, 0 and 1.
  int32_t three = 3, seven = 7;
  EXPECT_EQ(Comp(&three, &seven), -1);
  EXPECT_EQ(Comp(&seven, &three), 1);
  EXPECT_EQ(Comp(&seven, &seven), 0);
}

}  // namespace
