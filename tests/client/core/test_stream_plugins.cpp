// Stream plug-ins through the real listener and its server processes: the test plug-in of the
// instance's ssa folder as a stream's statement (rows it yields, rows it takes and writes through
// its internal connection, a layer it queries through that connection) and as a query's filter;
// plug-ins that go wrong, names that leave the ssa folder, and a plug-in that crashes its server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "client/core/stream_fixture.h"
#include "server/listener/listener_fixture.h"
#include "include/gvb81.h"

// Exercises server-side plug-ins from the client's end and checks status codes, fetched rows, the
// server's error records and table contents against expected values. SetUp fills the instance with
// data and plug-in libraries, a test may then change configuration or files, and start_and_connect
// starts the listener and opens the shared connection. Work on a stream runs in a fixed order:
// invoke a plug-in or define a query, execute, fetch until -4, then close or free. Some tests
// write requests by hand on the connection's channel, which this function hands out, so they must
// read each answer to its end before the client library uses the channel again.
extern "C" int GVS_connection_get_chanlsys(GV_CONNECTION* connection, chanlsys** channel);

namespace {

using namespace stream_test;

constexpr int kRows = kPoints + 2;  // the grid, the big and the small body
constexpr int16_t kValue = GV_INDICATOR_VALUE;

// The server's error record of a stream (GetstreamError, request 2).
struct StreamError {
  // A zero code means the stream has no recorded error; stream_error then leaves the other fields
  // at these defaults.
  int32_t code = 0, native = 0;
  std::string message, text;
};

// Holds one listener connection, two coordinate references that differ in origin and units, and
// helpers that create streams and shapes. The pointers stay null until start_and_connect fills
// them, so a test that stops early can still be torn down.
class StreamPlugins : public listener_test::ListenerTest {
 protected:
  GV_CONNECTION* c = nullptr;
  GV_COORDREF* geo = nullptr;    // WGS 84 in millionths of a degree
  GV_COORDREF* local = nullptr;  // a local grid in thousandths
  // Counts the streams made through stream(), which derives server ids from it; streams created
  // directly with GV_stream_create are not counted.
  int streams_made = 0;

  // The base class goes first because the instance, the database name and the home folder are used
  // right after it.
  void SetUp() override {
    ListenerTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be asked for here before its results are used.
    if (HasFatalFailure()) return;
    make_cities(instance, svrsys_test::upper(database), [&](const std::string& text) { sql(text); });
    sql("CREATE TABLE gvb.plugin_rows (id INTEGER, name VARCHAR(20))");
    std::filesystem::create_symlink(GVB_CLIENT_LIBRARY, home.root() + "/bin/libgvb81.so");
    std::filesystem::create_directories(home.root() + "/ssa");
    // copy_file without an option throws when the target exists, so a plug-in in the source folder
    // must not take the name ssatwin.so, which is added below.
    for (const auto& entry : std::filesystem::directory_iterator(GVB_SSA_PLUGINS))
      std::filesystem::copy_file(entry.path(), home.root() + "/ssa/" + entry.path().filename().string());
    // The same plug-in under a second name: another library.
    std::filesystem::copy_file(std::string(GVB_SSA_PLUGINS) + "/ssatest.so", home.root() + "/ssa/ssatwin.so");
    // The per-connection server library, for the direct road.
    std::filesystem::copy_file(GVB_SERVER_LIBRARY, home.root() + "/bin/libtendrdb281.so",
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The client's objects go before the base class tears down its side. The null checks cover a
  // test whose start or connect failed before the pointers were set.
  void TearDown() override {
    if (geo) GV_coordref_free(geo);
    if (local) GV_coordref_free(local);
    if (c) GV_connection_free(c);
    ListenerTest::TearDown();
  }

  // Runs body(road, direct) through the listener's client and then on a direct connection (its
  // server on a thread of this process), which it frees after.
  template <typename Body>
  void on_both_roads(Body body) {
    // The listener's round comes first. A fatal assertion inside body returns from body only, so
    // the direct connection is still freed and a failure on the first road does not keep the
    // second from running.
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(direct ? "direct" : "through the listener");
      // The listener's round borrows c, which TearDown frees; the direct connection belongs to
      // this function, and body must free its own streams on it before returning.
      GV_CONNECTION* road = direct ? connect(true) : c;
      ASSERT_NE(road, nullptr);
      body(road, direct);
      if (direct) GV_connection_free(road);
    }
  }

  // A client of the listener, or a direct connection (its server on a thread of this process).
  GV_CONNECTION* connect(bool direct = false) {
    GV_ERROR error;
    GV_CONNECTION* made = nullptr;
    // The two roads carry the database name differently: a direct connection has it inside the
    // instance string and passes null for server and database, while the listener gets "port:"
    // with its number and the name as a separate argument.
    const std::string instance = direct ? "gvb:db2:" + database : "port:" + std::to_string(port);
    // A function that returns a value cannot use ASSERT, so a failed create is recorded here
    // together with the server's logs, and callers that go on must check the pointer for null.
    EXPECT_EQ(GV_connection_create(direct ? nullptr : "127.0.0.1", instance.c_str(), direct ? nullptr : database.c_str(),
                                   "gvb", password().c_str(), &error, &made),
              0)
        << error.error_text << " " << error.dbms_text << "\n" << log() << errlog();
    return made;
  }
  // Kept apart from SetUp so that a test can first change what the server will find at its start,
  // as the read-only test does with its definitions and the folder test with its files.
  void start_and_connect() {
    start();
    if (HasFatalFailure()) return;
    c = connect();
    ASSERT_NE(c, nullptr);
    // Coordinate references need a connection of the process.
    ASSERT_EQ(GV_coordref_create(&geo), 0);
    ASSERT_EQ(GV_coordref_set_xy(geo, kFalseX, kFalseY, kUnits), 0);
    ASSERT_EQ(GV_coordref_set_by_id(geo, 4326), 0);
    // The test points on this grid, such as 12.5 and -7.25, are whole thousandths, which is why
    // tests can compare returned coordinates for equality instead of within a tolerance.
    ASSERT_EQ(GV_coordref_create(&local), 0);
    ASSERT_EQ(GV_coordref_set_xy(local, -5000, -5000, 1000), 0);
  }
  // A new stream of c with its server id (ids count from 1 on a connection; a freed stream goes
  // back to the connection's pool and comes out again with its id, so the callers that want ids
  // free their streams at their end).
  GV_STREAM* stream(int32_t* id = nullptr) {
    GV_STREAM* s = nullptr;
    EXPECT_EQ(GV_stream_create(c, &s), 0);
    // The id is predicted, not asked for: after two calls the third stream is taken to be 3. A
    // stream freed in between would come back with its old id and make the prediction wrong.
    if (id) *id = streams_made + 1;
    ++streams_made;
    return s;
  }

  // Sends the request by hand and reads the answer in the server's order. With no connection given
  // it asks on c; an id belongs to its connection, so a stream of another road needs that road
  // passed in.
  StreamError stream_error(int32_t id, GV_CONNECTION* on = nullptr) {
    chanlsys* ch = nullptr;
    StreamError e;
    // The chain stops at the first step that fails, so nothing is read after a failed write. The
    // failure is recorded and the caller gets a record with code 0.
    if (GVS_connection_get_chanlsys(on ? on : c, &ch) != 0 || CH_write_command(ch, 2) != 0 ||
        CH_write_long(ch, id) != 0 || CH_flush(ch) != 0 || CH_read_long(ch, &e.code) != 0) {
      ADD_FAILURE() << "GetstreamError";
      return e;
    }
    // An answer without an error ends with its code; reading on would wait for fields that do not
    // belong to it.
    if (e.code == 0) return e;
    // The buffers bound the two strings, and the reads below must keep the order native code,
    // message, text, because the channel carries no field names.
    char message[512] = {}, text[4096] = {};
    EXPECT_EQ(CH_read_long(ch, &e.native), 0);
    EXPECT_EQ(CH_read_string(ch, message, sizeof message), 0);
    EXPECT_EQ(CH_read_string(ch, text, sizeof text), 0);
    e.message = message;
    e.text = text;
    return e;
  }

  // The caller owns the shape and frees it. The reference decides origin and units, so the same x
  // and y can be sent on different grids.
  GV_SHAPE* point(GV_COORDREF* reference, double x, double y) {
    GV_SHAPE* shape = nullptr;
    EXPECT_EQ(GV_shape_create(reference, &shape), 0);
    const GV_POINT p{x, y};
    EXPECT_EQ(GV_shape_generate_point(1, &p, nullptr, nullptr, shape), 0);
    return shape;
  }

  // Invokes a plug-in with one string input.
  int invoke_text(GV_STREAM* s, const char* name, const char* text, int32_t returns_rows = 1) {
    // The length leaves out the terminator, so "read" is described as 4. With returns_rows 1 the
    // plug-in yields rows to fetch; with 0 it takes rows through bound input columns.
    GV_INPUT_DESC d{GV_COLUMN_STRING, static_cast<int32_t>(std::strlen(text))};
    void* values[] = {const_cast<char*>(text)};
    return GV_stream_invoke_ssa(s, returns_rows, 1, &d, values, name);
  }

  // The layer query of the cities, defined on s.
  void query_cities(GV_STREAM* s) {
    // NAME stays first because names_of reads column 1 unless told otherwise.
    const char* columns[] = {"NAME", "SHAPE"};
    // The construct takes a char**, so the table name lives in a writable array and not in a
    // literal.
    char table[] = "GVB.CITIES";
    char* tables[] = {table};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    ASSERT_EQ(GV_stream_query(s, 2, columns, &construct), 0);
  }
  // The names of the rows of an executed stream whose first column is a name.
  std::vector<std::string> names_of(GV_STREAM* s, int column = 1) {
    std::vector<std::string> names;
    char name[80];
    int rc = 0;
    // The loop ends on whatever status is not 0; the check after it tells the normal end, -4, from
    // an error. Names read before an error are still returned, so a caller's count may fail as
    // well.
    while ((rc = GV_stream_fetch(s)) == 0) {
      EXPECT_EQ(GV_stream_get_string(s, static_cast<int16_t>(column), name), 0);
      names.emplace_back(name);
    }
    EXPECT_EQ(rc, -4);
    return names;
  }
};

// The plug-in yields one row for each shape input and repeats the other inputs in it, so nine
// inputs with two shapes make two rows of eight columns, the shapes sharing column 8.
TEST_F(StreamPlugins, InputsOfAllEightTypesComeBackAsRowsWhoseShapesCarryTheirOwnCoordinateReferences) {
  start_and_connect();
  GV_STREAM* s = stream();
  int16_t small = -12;
  int32_t whole = 70000;
  float single = 2.5f;
  double precise = 1.0 / 3.0;
  char text[] = "read";
  unsigned char bytes[3000];
  // The pattern repeats after 256 bytes and not sooner, as 7 is odd: byte 36 is 252 and byte 37 is
  // 259 - 256 = 3. Bytes shifted by a few places would show in the comparison.
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  GV_BLOB blob{static_cast<int32_t>(sizeof bytes), bytes, static_cast<int32_t>(sizeof bytes)};
  GV_DATE when{1, 2, 3, 4, 5, 126, 0, 0, 0};
  GV_SHAPE* first = point(geo, 10.25, 50.125);
  GV_SHAPE* second = point(local, 12.5, -7.25);
  const GV_INPUT_DESC descriptions[] = {{GV_COLUMN_SMALLINT, 2}, {GV_COLUMN_INTEGER, 4}, {GV_COLUMN_FLOAT, 4},
                                        {GV_COLUMN_DOUBLE, 8},   {GV_COLUMN_STRING, 4},  {GV_COLUMN_BLOB, 3000},
                                        {GV_COLUMN_DATE, 36},    {GV_COLUMN_SHAPE, 0},   {GV_COLUMN_SHAPE, 0}};
  void* values[] = {&small, &whole, &single, &precise, text, &blob, &when, first, second};
  // A plug-in name with a folder part is sent as its file name.
  ASSERT_EQ(GV_stream_invoke_ssa(s, 1, 9, descriptions, values, "C:\\plugins\\old/ssatest"), 0);
  int16_t count = 0;
  ASSERT_EQ(GV_stream_num_result_columns(s, &count), 0);
  EXPECT_EQ(count, 8);
  int32_t unused = 0;
  int16_t indicator = kValue;
  // Both refused calls come between the invocation and the execute, so the successful execute
  // below also shows that a refusal leaves the prepared plug-in query as it was.
  EXPECT_EQ(GV_stream_bind_input_column(s, 2, &unused, &indicator), -128) << "a plug-in that returns rows";
  EXPECT_EQ(GV_stream_set_ssa_filter(s, "ssatest", "x"), -52) << "no filter on a plug-in stream";
  ASSERT_EQ(GV_stream_execute(s), 0);

  // Created without a coordinate reference and reused for both rows, so a reference left over from
  // the first row would show up in the second.
  GV_SHAPE* got = nullptr;
  ASSERT_EQ(GV_shape_create(nullptr, &got), 0);
  const GV_POINT sent_points[] = {{10.25, 50.125}, {12.5, -7.25}};
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    ASSERT_EQ(GV_stream_fetch(s), 0);
    int16_t s16 = 0;
    int32_t s32 = 0;
    float f = 0;
    double d = 0;
    char t[80] = {};
    GV_BLOB b{};
    GV_DATE date{};
    EXPECT_EQ(GV_stream_get_smallint(s, 1, &s16), 0);
    EXPECT_EQ(GV_stream_get_integer(s, 2, &s32), 0);
    EXPECT_EQ(GV_stream_get_float(s, 3, &f), 0);
    EXPECT_EQ(GV_stream_get_double(s, 4, &d), 0);
    EXPECT_EQ(GV_stream_get_string(s, 5, t), 0);
    // Asserted fatally, unlike the scalar columns, because the data pointer is read afterwards.
    ASSERT_EQ(GV_stream_get_blob(s, 6, &b), 0);
    EXPECT_EQ(GV_stream_get_date(s, 7, &date), 0);
    EXPECT_EQ(s16, small);
    // The plug-in adds the row's number to the integer: 70000 in the first row, 70001 in the
    // second.
    EXPECT_EQ(s32, whole + row);
    EXPECT_EQ(f, single);
    EXPECT_EQ(d, precise);
    // The suffix is the plug-in's query number, 1 here because the library has served no query
    // before this one.
    EXPECT_STREQ(t, "read#1");
    ASSERT_EQ(b.length, blob.length);
    EXPECT_EQ(std::memcmp(b.data, bytes, sizeof bytes), 0);
    // The blob's memory is handed to the caller, who releases it with free once per fetched row.
    std::free(b.data);
    EXPECT_EQ(std::memcmp(&date, &when, sizeof date), 0);
    ASSERT_EQ(GV_stream_get_shape(s, 8, got), 0);
    GV_POINT p{};
    // A single GV_POINT is room enough because the shapes sent are points; a shape with more
    // vertices would need an array.
    ASSERT_EQ(GV_shape_get_all_points(got, 0, nullptr, nullptr, &p, nullptr, nullptr), 0);
    EXPECT_EQ(p.x, sent_points[row].x);
    EXPECT_EQ(p.y, sent_points[row].y);
    GV_COORDREF* reference = nullptr;
    ASSERT_EQ(GV_coordref_create(&reference), 0);
    ASSERT_EQ(GV_shape_get_coordref(got, reference), 0);
    double false_x = 0, false_y = 0, units = 0;
    ASSERT_EQ(GV_coordref_get_xy(reference, &false_x, &false_y, &units), 0);
    GV_coordref_free(reference);
    // The first row must show the origin and units of geo, the second those of local. Equal
    // coordinates alone would not prove this, since both points could have been moved onto one
    // shared reference.
    EXPECT_EQ(units, row == 0 ? kUnits : 1000) << "the row's shape on its own coordinate reference";
    EXPECT_EQ(false_x, row == 0 ? kFalseX : -5000);
  }
  EXPECT_EQ(GV_stream_fetch(s), -4);
  GV_shape_free(got);
  GV_shape_free(first);
  GV_shape_free(second);
  EXPECT_EQ(GV_stream_free(s), 0);
}

TEST_F(StreamPlugins, APluginQueriesALayerThroughItsConnectionAndIsReusedUntilAnotherReplacesIt) {
  start_and_connect();
  GV_STREAM* s = stream();
  ASSERT_EQ(invoke_text(s, "ssatest", "layer:GVB.CITIES"), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  GV_SHAPE* shape = nullptr;
  ASSERT_EQ(GV_shape_create(nullptr, &shape), 0);
  // A set, so its size reaches kRows only when that many different names arrive; a repeated row
  // cannot stand in for a lost one.
  std::set<std::string> names;
  int rc = 0, far_points = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    char name[80] = {};
    ASSERT_EQ(GV_stream_get_string(s, 5, name), 0);
    names.insert(name);
    ASSERT_EQ(GV_stream_get_shape(s, 8, shape), 0);
    // Names that begin with c belong to the grid, and the digits give the position: "c17" is
    // checked against lon_of(17) and lat_of(17). Others, such as "big", count towards the names
    // but have no such formula.
    if (name[0] != 'c') continue;
    const int id = std::atoi(name + 1);
    GV_POINT p{};
    ASSERT_EQ(GV_shape_get_all_points(shape, 0, nullptr, nullptr, &p, nullptr, nullptr), 0);
    // The comparison adds 0 or 1, so far_points counts the grid rows that lie more than a
    // millionth of a degree from their place on either axis.
    far_points += std::abs(p.x - lon_of(id)) > 1e-6 || std::abs(p.y - lat_of(id)) > 1e-6;
  }
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(names.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(far_points, 0) << "the layer's shapes on the layer's coordinate reference";
  GV_shape_free(shape);

  // The plug-in numbers its queries: a library loaded again starts from 1.
  auto invocation = [&](const char* name) {
    // The stream still holds the previous plug-in query, at first the layer query above, and has
    // to be closed before the next invocation.
    EXPECT_EQ(GV_stream_close(s, 1), 0);
    // The plug-in yields a row per shape input, so without this shape the fetch would find no row
    // to read the handle from.
    GV_SHAPE* shape = point(geo, 10, 50);
    GV_INPUT_DESC d[] = {{GV_COLUMN_STRING, 4}, {GV_COLUMN_SHAPE, 0}};
    char text[] = "read";
    void* values[] = {text, shape};
    EXPECT_EQ(GV_stream_invoke_ssa(s, 1, 2, d, values, name), 0) << name;
    EXPECT_EQ(GV_stream_execute(s), 0);
    EXPECT_EQ(GV_stream_fetch(s), 0);
    char handle[80] = {};
    EXPECT_EQ(GV_stream_get_string(s, 5, handle), 0);
    GV_shape_free(shape);
    return std::string(handle);
  };
  // The layer query at the top of the test was number 1, so this one is number 2 as long as the
  // library stayed loaded.
  EXPECT_EQ(invocation("ssatest"), "read#2") << "the same library, its connection and thread again";
  EXPECT_EQ(invocation("ssatest"), "read#3");
  EXPECT_EQ(invocation("ssatwin"), "read#1") << "another plug-in";
  // The twin took the stream's place for one invocation, so the count starts again at 1 instead of
  // going on to 4.
  EXPECT_EQ(invocation("ssatest"), "read#1") << "the first was unloaded";
  EXPECT_EQ(GV_stream_free(s), 0);
}

// SSA_close's own status is the answer of the close or free that ran it: a reset (CloseStream),
// a free into the connection's pool (CloseStream with reset) and a free that deletes the stream
// (DeleteStream, with no pool).
TEST_F(StreamPlugins, APluginsCloseStatusReachesTheClientWhenItsStreamIsClosedOrFreed) {
  start_and_connect();
  // No shape is sent, so the first fetch already reports the end of the rows. The text after
  // "close:" is the status the plug-in will answer when it is closed. The stream is returned so
  // that creation and invocation fit in one line.
  auto invoked = [&](GV_STREAM* s, const char* text) {
    EXPECT_EQ(invoke_text(s, "ssatest", text), 0) << text;
    EXPECT_EQ(GV_stream_execute(s), 0);
    EXPECT_EQ(GV_stream_fetch(s), -4);
    return s;
  };
  GV_STREAM* s = invoked(stream(), "close:-77");
  EXPECT_EQ(GV_stream_close(s, 0), -77) << "a reset";
  // The status belongs to the close that ended the plug-in query; a second close finds none and
  // answers 0 on the same stream.
  EXPECT_EQ(GV_stream_close(s, 1), 0) << "no plug-in query is open any more";
  invoked(s, "close:0");
  EXPECT_EQ(GV_stream_close(s, 1), 0);
  invoked(s, "close:-301");
  // From here s is back in the connection's pool and must not be used again.
  EXPECT_EQ(GV_stream_free(s), -301) << "a free that keeps the stream in the pool";

  GV_STREAM_SPEC no_pool{};  // zero words keep the server's stream settings, but no pool
  ASSERT_EQ(GV_connection_set_stream_spec(c, &no_pool), 0);
  GV_STREAM* deleted = invoked(stream(), "close:-66");
  EXPECT_EQ(GV_stream_free(deleted), -66) << "a free that deletes the stream";
  // With "read" the plug-in gives no status of its own, so the 0 shows that -66 above came from
  // the plug-in and not from deleting a stream.
  GV_STREAM* plain = invoked(stream(), "read");
  EXPECT_EQ(GV_stream_free(plain), 0);
}

// Each round defines the city query, attaches the filter and then executes, since the filter works
// on a query the stream already has. The cases with a drop text come first, so a filter left
// behind on a pooled stream would show in the later ones that expect the full count.
TEST_F(StreamPlugins, AFilterDropsTheRowsItsTextNamesAndAnEmptyTextPassesEveryRow) {
  start_and_connect();
  const struct {
    const char* filter;
    size_t rows;
    const char* dropped;
  } cases[] = {{"drop:c5", kRows - 1, "c5"}, {"drop:big", kRows - 1, "big"}, {"", kRows, nullptr}, {nullptr, kRows, nullptr}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.filter ? k.filter : "(none)");
    GV_STREAM* s = stream();
    query_cities(s);
    ASSERT_EQ(GV_stream_set_ssa_filter(s, "ssatest", k.filter), 0);
    ASSERT_EQ(GV_stream_execute(s), 0);
    const std::vector<std::string> names = names_of(s);
    EXPECT_EQ(names.size(), k.rows);
    if (k.dropped) {
      EXPECT_EQ(std::count(names.begin(), names.end(), k.dropped), 0);
    }
    // A neighbour of the dropped row must still be there once, so a filter that drops the wrong
    // row is noticed even when the count is right.
    EXPECT_EQ(std::count(names.begin(), names.end(), "c6"), 1);
    EXPECT_EQ(GV_stream_free(s), 0);
  }
}

TEST_F(StreamPlugins, RowsWrittenToAPluginReachItsTableImmediateAndBuffered) {
  start_and_connect();
  // The counter runs on over both modes: the immediate rows get ids 1 to 3 and the buffered ones 4
  // to 500.
  int32_t id = 0;
  // Room for the 20 characters of the table's name column and the terminator.
  char name[21] = {};
  int16_t id_set = kValue, name_set = kValue;
  for (const int32_t mode : {GV_WRITE_IMMEDIATE, GV_WRITE_BUFFERED}) {
    GV_STREAM* s = stream();
    ASSERT_EQ(invoke_text(s, "ssatest", "write:GVB.PLUGIN_ROWS", 0), 0);
    // Columns are bound by address, once per stream. The loop below only changes id and name, and
    // each execute picks up their current values, so the variables must outlive the stream.
    ASSERT_EQ(GV_stream_bind_input_column(s, 1, &id, &id_set), 0) << "a plug-in that takes rows";
    ASSERT_EQ(GV_stream_bind_input_column(s, 2, name, &name_set), 0);
    ASSERT_EQ(GV_stream_set_write_mode(s, mode), 0);
    const bool buffered = mode == GV_WRITE_BUFFERED;
    for (int n = 0; n < (buffered ? 497 : 3); ++n) {
      ++id;
      std::snprintf(name, sizeof name, "%s %d", buffered ? "buffered" : "direct", id);
      ASSERT_EQ(GV_stream_execute(s), 0) << id;
    }
    if (buffered) {
      // The 3 are the immediate rows. This holds only while the 497 buffered rows fit in the
      // buffer; a larger count could be written out before the flush.
      EXPECT_EQ(sql("SELECT count(*) FROM gvb.plugin_rows"), "3") << "the rows wait in the buffer";
      // The flush comes before the free so that its own status is checked and a failed write is
      // not hidden behind the free.
      ASSERT_EQ(GV_stream_flush_buffered_writes(s), 0);
    }
    EXPECT_EQ(GV_stream_free(s), 0);
  }
  // Checks the total, that no id was written twice, and one name from each mode: id 2 came from
  // the immediate round, id 500 is the last buffered row.
  EXPECT_EQ(sql("SELECT count(*) || ' ' || count(DISTINCT id) || ' ' || max(name) FILTER (WHERE id = 500) || ' ' || "
                "max(name) FILTER (WHERE id = 2) FROM gvb.plugin_rows"),
            "500 500 buffered 500 direct 2");
}

TEST_F(StreamPlugins, AReadOnlyConnectionCannotWriteThroughAPlugin) {
  // Written before the start, so that the server comes up with the setting. SetUp has already
  // filled the tables by then.
  write_defs(defs + "READONLY TRUE\n");
  start_and_connect();
  int32_t id = 0;
  GV_STREAM* s = stream(&id);
  // The refusal comes at the invocation, not at the first row, because the plug-in prepares its
  // insert in its init function. The client sees -188 for the failed init; the plug-in's own text
  // holds the inner status, -302.
  EXPECT_EQ(invoke_text(s, "ssatest", "write:GVB.PLUGIN_ROWS", 0), -188);
  const StreamError e = stream_error(id);
  EXPECT_EQ(e.code, -188);
  EXPECT_NE(e.message.find("Error while calling SSA_init() function in"), std::string::npos) << e.message;
  EXPECT_EQ(e.text, "the insert into GVB.PLUGIN_ROWS failed with -302");
  // Counted through the fixture's own SQL, not through the refused connection.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.plugin_rows"), "0");
}

// Cases differ in where they fail: loading, init and describe fail the invocation itself, while
// ssa_badcode is invoked and executed normally and fails at the first fetch. The same error record
// is read in either case, and then the stream has to serve a layer query.
TEST_F(StreamPlugins, APluginThatGoesWrongIsReportedWithItsTextsAndTheStreamGoesOn) {
  start_and_connect();
  const struct {
    const char* name;
    const char* text;  // the string input
    int invoked;       // the invocation's status
    int fetched;       // the first fetch's, when invoked
    int native;
    const char* message;
    const char* plugin_text;  // the plug-in's own text (or the loader's)
  } cases[] = {
      {"ssa_missing", "read", -183, 0, 0, "ssa_missing.so: cannot open shared object file", ""},
      {"ssa_noerror", "read", -183, 0, 0, "Error loading SSA_get_last_error function in ",
       "ssa_noerror.so: undefined symbol: SSA_get_last_error"},
      {"ssa_initfail", "read", -188, 0, -7, "Error while calling SSA_init() function in ",
       "init refused by the test plug-in"},
      {"ssatest", "describe:none", -188, 0, 0, "SSA_describe() gave no column description.", ""},
      {"ssatest", "describe:zero", -188, 0, 0, "SSA_describe() gave a column count out of range.", ""},
      {"ssa_badcode", "read", 0, -188, 17, "Error while calling SSA_fetch() function in ",
       "an answer the host does not know"},
  };
  // The streams are kept until the end because stream_error needs their ids: freeing the first
  // would put id 1 back in the pool, and the next stream would get it while stream() reports 2.
  std::vector<GV_STREAM*> used;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " " + k.text);
    int32_t id = 0;
    GV_STREAM* s = stream(&id);
    GV_SHAPE* shape = point(geo, 10, 50);
    GV_INPUT_DESC d[] = {{GV_COLUMN_STRING, static_cast<int32_t>(std::strlen(k.text))}, {GV_COLUMN_SHAPE, 0}};
    void* values[] = {const_cast<char*>(k.text), shape};
    ASSERT_EQ(GV_stream_invoke_ssa(s, 1, 2, d, values, k.name), k.invoked);
    // The inputs are needed for the invocation only; execute and fetch below run after the shape
    // is gone.
    GV_shape_free(shape);
    if (k.invoked == 0) {
      ASSERT_EQ(GV_stream_execute(s), 0);
      EXPECT_EQ(GV_stream_fetch(s), k.fetched);
    }
    const StreamError e = stream_error(id);
    // The record must hold the status the client was given: the invocation's when that failed,
    // otherwise the fetch's.
    EXPECT_EQ(e.code, k.invoked ? k.invoked : k.fetched);
    EXPECT_EQ(e.native, k.native);
    EXPECT_NE(e.message.find(k.message), std::string::npos) << e.message;
    EXPECT_NE(e.text.find(k.plugin_text), std::string::npos) << e.text;
    // The stream serves an ordinary query afterwards.
    EXPECT_EQ(GV_stream_close(s, 1), 0);
    query_cities(s);
    ASSERT_EQ(GV_stream_execute(s), 0);
    EXPECT_EQ(names_of(s).size(), static_cast<size_t>(kRows));
    used.push_back(s);
  }
  for (GV_STREAM* s : used) EXPECT_EQ(GV_stream_free(s), 0);
  // A load failure is also written to the server's error log, where it can be found without the
  // client.
  EXPECT_NE(errlog().find("Error loading SSA_get_last_error function in "), std::string::npos);
}

// Requests written on the connection's channel as a client that does not strip folder parts
// would: the server takes a bare file name of its ssa folder only.
TEST_F(StreamPlugins, NamesThatLeaveTheSsaFolderAreRefusedAndAnUnpreparedExecuteAnswers) {
  // A working copy of the plug-in lies outside the folder, reached by a path and by a link inside
  // the folder. As the file itself would load, a refusal can only be about where it lies.
  std::filesystem::create_directories(home.root() + "/elsewhere");
  std::filesystem::copy_file(home.root() + "/ssa/ssatest.so", home.root() + "/elsewhere/outside.so");
  std::filesystem::create_symlink(home.root() + "/elsewhere/outside.so", home.root() + "/ssa/linked.so");
  start_and_connect();
  int32_t id = 0;
  GV_STREAM* s = stream(&id);
  // The query is defined first because the filter requests below need something to filter, and it
  // is executed at the end to show that the refusals left it alone.
  query_cities(s);
  chanlsys* ch = nullptr;
  ASSERT_EQ(GVS_connection_get_chanlsys(c, &ch), 0);
  // Writes the set-filter request field by field: command, stream id, name, filter text. The
  // answer is one status; it has to be read before another request goes out, or later answers
  // would be taken for the wrong request.
  auto filter = [&](const std::string& name) {
    int32_t status = 0;
    EXPECT_EQ(CH_write_command(ch, 127), 0);
    EXPECT_EQ(CH_write_long(ch, id), 0);
    EXPECT_EQ(CH_write_string(ch, name.c_str()), 0);
    EXPECT_EQ(CH_write_dynamic_string(ch, "drop:c5"), 0);
    EXPECT_EQ(CH_flush(ch), 0);
    EXPECT_EQ(CH_read_long(ch, &status), 0);
    return status;
  };
  // Points at the very file that is accepted further down under its bare name, so it is the path
  // form that is refused.
  const std::string absolute = home.root() + "/ssa/ssatest.so";
  for (const std::string& name : {std::string("/"), std::string(".."), std::string("../elsewhere/outside"),
                                  absolute, std::string("ssa/ssatest"), std::string("linked"), std::string("")}) {
    EXPECT_EQ(filter(name), -183) << name;
    // The refusal is in the stream's error record too. Fetching it after each try also shows that
    // the server read the refused request to its end.
    EXPECT_EQ(stream_error(id).code, -183) << name;
  }
  EXPECT_EQ(filter("ssatest"), 0) << "the stream and channel are in step";

  // The stream holds a layer query with a filter but no invoked plug-in, so the plug-in execute is
  // answered with -52 and leaves that query ready for the normal execute below.
  int32_t status = 0;
  ASSERT_EQ(CH_write_command(ch, 128), 0);
  ASSERT_EQ(CH_write_long(ch, id), 0);
  ASSERT_EQ(CH_flush(ch), 0);
  ASSERT_EQ(CH_read_long(ch, &status), 0);
  EXPECT_EQ(status, -52) << "SsaExecute on a stream no invocation prepared";
  ASSERT_EQ(GV_stream_execute(s), 0);
  // One row fewer than the layer has: the last accepted filter request carried "drop:c5" and is in
  // force.
  EXPECT_EQ(names_of(s).size(), static_cast<size_t>(kRows - 1));
  EXPECT_EQ(GV_stream_free(s), 0);
}

TEST_F(StreamPlugins, APluginThatCrashesEndsItsServerOnly) {
  start_and_connect();
  // Opened before the crash, so that it has its own server running while the other one goes down.
  GV_CONNECTION* other = connect();
  ASSERT_NE(other, nullptr);
  GV_STREAM* s = stream();
  ASSERT_EQ(invoke_text(s, "ssa_crash", "read"), 0);
  // The server may end before or after it answers the execute, so the lost connection can show
  // here or at the fetch; in both places it must be -10.
  const int executed = GV_stream_execute(s);
  if (executed == 0) EXPECT_EQ(GV_stream_fetch(s), -10) << "the server ended under the client";
  else EXPECT_EQ(executed, -10) << "the server ended under the client";
  // The listener notices the ended process in its own time, so the log is polled instead of read
  // once.
  EXPECT_TRUE(listener_test::eventually([&] { return count_in_log("exit'd with status") > 0; })) << log();

  // Created directly, since the stream() helper works on c, whose server is gone.
  GV_STREAM* going_on = nullptr;
  ASSERT_EQ(GV_stream_create(other, &going_on), 0);
  query_cities(going_on);
  ASSERT_EQ(GV_stream_execute(going_on), 0);
  EXPECT_EQ(names_of(going_on).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(GV_stream_free(going_on), 0);
  GV_connection_free(other);
  GV_CONNECTION* again = connect();
  EXPECT_NE(again, nullptr) << "the listener lets new clients in";
  if (again) GV_connection_free(again);
}

}  // namespace

namespace {

// The features of a layer like the quick start's: points with annotation, a name, a population
// and system row ids, written through the client as its example program writes them.
constexpr int kLabelled = 40;

// Both the writer and the expected map take the text from here, so the two sides cannot drift
// apart.
void label_of(int i, char* text, size_t size) { std::snprintf(text, size, "label %d", i); }

// Builds the layer in the order its parts depend on each other: the table, the spatial column on
// it, the row id registration, then the rows. The assertions return from this function only, so a
// caller has to ask HasFatalFailure before it uses the layer.
void make_labelled_points(GV_CONNECTION* c, const char* table) {
  auto column = [](const char* name, int32_t type, int32_t size) {
    GV_COLUMN_DEF d{};
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.column_type = type;
    d.size = size;
    d.nullable = 1;
    d.rowid_type = 3;
    return d;
  };
  GV_COLUMN_DEF columns[] = {column("ID", GV_COLUMN_INTEGER, 0), column("NAME", GV_COLUMN_STRING, 32),
                             column("POP", GV_COLUMN_INTEGER, 0)};
  ASSERT_EQ(GV_table_create(c, table, 3, columns, nullptr), 0);
  GV_COORDREF* reference = nullptr;
  ASSERT_EQ(GV_coordref_create(&reference), 0);
  ASSERT_EQ(GV_coordref_set_xy(reference, -100, -100, 1000), 0);
  ASSERT_EQ(GV_coordref_set_by_description(reference, "LOCAL_CS[\"road\"]"), 0);
  GV_LAYERINFO* layer = nullptr;
  ASSERT_EQ(GV_layerinfo_create(reference, &layer), 0);
  // Covers the points written below, whose x runs from 0.01 to 0.40 at y 0.5.
  GV_ENVELOPE extent{0, 0, 10, 1};
  ASSERT_EQ(GV_layerinfo_set_spatial_column(layer, table, "SHAPE"), 0);
  ASSERT_EQ(GV_layerinfo_set_shape_types(layer, 0x1 | 0x2), 0);
  ASSERT_EQ(GV_layerinfo_set_grid_sizes(layer, 1, 0, 0), 0);
  ASSERT_EQ(GV_layerinfo_set_envelope(layer, &extent), 0);
  // The points below carry annotation, so the layer is declared for it before it is created.
  ASSERT_EQ(GV_layerinfo_set_anno(layer, 1), 0);
  ASSERT_EQ(GV_layer_create(c, layer, 0, 0), 0);
  GV_layerinfo_free(layer);
  GV_REGINFO* registration = nullptr;
  ASSERT_EQ(GV_reginfo_create(&registration), 0);
  // The registration is read, changed in one setting and written back, so that its other settings
  // go back as they were.
  ASSERT_EQ(GV_registration_get_info(c, table, registration), 0);
  ASSERT_EQ(GV_reginfo_set_rowid_column(registration, "GV_ROW_ID", 1), 0);
  ASSERT_EQ(GV_registration_alter(c, registration), 0);
  GV_reginfo_free(registration);

  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  // The order here gives the column numbers 1 to 4 of the setters below. The row id column is not
  // listed, as the rows are written without a value for it.
  const char* names[] = {"ID", "NAME", "POP", "SHAPE"};
  ASSERT_EQ(GV_stream_insert_table(s, table, 4, names), 0);
  GV_SHAPE* shape = nullptr;
  GV_ANNO* anno = nullptr;
  // One shape and one annotation serve every row and are filled anew in each pass; the execute
  // must come before the next pass changes them.
  ASSERT_EQ(GV_shape_create(reference, &shape), 0);
  ASSERT_EQ(GV_anno_create(&anno), 0);
  for (int i = 1; i <= kLabelled; ++i) {
    const GV_POINT p{i * 0.01, 0.5};
    // The name buffer matches the column's 32 characters plus the terminator.
    char name[33], text[64];
    std::snprintf(name, sizeof name, "f%d", i);
    label_of(i, text, sizeof text);
    const int32_t pop = 7 * i;
    // For i = 3 the row is "f3" with population 21 at (0.03, 0.5), labelled "label 3".
    ASSERT_EQ(GV_shape_generate_point(1, &p, nullptr, nullptr, shape), 0);
    ASSERT_EQ(GV_anno_set_text(anno, text), 0);
    ASSERT_EQ(GV_shape_set_anno(shape, anno), 0);
    ASSERT_EQ(GV_stream_set_integer(s, 1, &i), 0);
    ASSERT_EQ(GV_stream_set_string(s, 2, name), 0);
    ASSERT_EQ(GV_stream_set_integer(s, 3, &pop), 0);
    ASSERT_EQ(GV_stream_set_shape(s, 4, shape), 0);
    ASSERT_EQ(GV_stream_execute(s), 0) << i;
  }
  GV_anno_free(anno);
  GV_shape_free(shape);
  GV_coordref_free(reference);
  EXPECT_EQ(GV_stream_free(s), 0);
}

// The rows of an executed stream whose name and shape columns are given: each name with its
// shape's annotation text, or "(none)".
std::map<std::string, std::string> labels_of(GV_STREAM* s, int16_t name_column, int16_t shape_column) {
  // Keyed by name, so the order in which rows arrive does not matter to a comparison with an
  // expected map.
  std::map<std::string, std::string> labels;
  GV_SHAPE* shape = nullptr;
  GV_ANNO* anno = nullptr;
  EXPECT_EQ(GV_shape_create(nullptr, &shape), 0);
  EXPECT_EQ(GV_anno_create(&anno), 0);
  int rc = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    // The default is set again for every row, so a shape that lost its annotation cannot show the
    // label of the row before it.
    char name[80] = {}, text[256] = "(none)";
    EXPECT_EQ(GV_stream_get_string(s, name_column, name), 0);
    EXPECT_EQ(GV_stream_get_shape(s, shape_column, shape), 0);
    if (GV_shape_has_anno(shape) == 1) {
      EXPECT_EQ(GV_shape_get_anno(shape, anno), 0);
      EXPECT_EQ(GV_anno_get_text(anno, text), 0);
    }
    labels[name] = text;
  }
  EXPECT_EQ(rc, -4) << "the rows end as rows end, not with a broken channel";
  GV_anno_free(anno);
  GV_shape_free(shape);
  return labels;
}

// A plug-in that reads a layer of annotated points through its own connection yields them with
// their annotation, and a filter passes them, on both roads; each connection then serves a query.
TEST_F(StreamPlugins, APluginYieldsALayersAnnotatedPointsOnBothRoads) {
  sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')");
  start_and_connect();
  make_labelled_points(c, "ROAD_POINTS");
  // The helper's assertions end only the helper, so without this check the test would go on with a
  // half-made layer.
  if (HasFatalFailure()) return;
  std::map<std::string, std::string> all;
  for (int i = 1; i <= kLabelled; ++i) {
    char text[64];
    label_of(i, text, sizeof text);
    all["f" + std::to_string(i)] = text;
  }
  on_both_roads([&](GV_CONNECTION* road, bool) {
    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(road, &s), 0);
    ASSERT_EQ(invoke_text(s, "ssatest", "layer:GVB.ROAD_POINTS"), 0);
    ASSERT_EQ(GV_stream_execute(s), 0);
    // The plug-in's rows have the text in column 5 and the shape in column 8; the table query
    // further down selects two columns, so there they are 1 and 2.
    EXPECT_EQ(labels_of(s, 5, 8), all);

    // Frees the stream from the plug-in query, so that the same plug-in can next be used as a
    // filter on an ordinary query.
    EXPECT_EQ(GV_stream_close(s, 1), 0);
    const char* columns[] = {"NAME", "SHAPE"};
    char table[] = "GVB.ROAD_POINTS";
    char* tables[] = {table};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    ASSERT_EQ(GV_stream_query(s, 2, columns, &construct), 0);
    ASSERT_EQ(GV_stream_set_ssa_filter(s, "ssatest", "drop:f3"), 0);
    ASSERT_EQ(GV_stream_execute(s), 0);
    std::map<std::string, std::string> filtered = all;
    // Just one name is taken out: f30 to f39 also begin with "f3" and must stay, so the filter has
    // to compare whole names.
    filtered.erase("f3");
    EXPECT_EQ(labels_of(s, 1, 2), filtered);
    EXPECT_EQ(GV_stream_free(s), 0);

    GV_STREAM* next = nullptr;
    ASSERT_EQ(GV_stream_create(road, &next), 0);
    query_cities(next);
    ASSERT_EQ(GV_stream_execute(next), 0);
    EXPECT_EQ(names_of(next).size(), static_cast<size_t>(kRows)) << "the connection serves on";
    EXPECT_EQ(GV_stream_free(next), 0);
  });
}

// What a shape carries beyond its geometry, for comparing a sent shape with the one that came back.
struct ShapeParts {
  std::vector<unsigned char> wkb;
  int is_3d = 0, measured = 0, parts = 0;
  std::string text = "(none)";
  int32_t leader_points = 0, placement_points = 0;
  std::vector<unsigned char> cad;
  // The defaulted comparison takes in every member, so a field added here is compared without
  // further code, but parts_of must fill it or both sides will agree on its default.
  bool operator==(const ShapeParts&) const = default;
};

// Reads everything through the library's getters, so a sent shape and a returned one are compared
// by content and not by their internal layout.
ShapeParts parts_of(const GV_SHAPE* shape) {
  ShapeParts p;
  int32_t size = 0;
  EXPECT_EQ(GV_shape_get_WKB_size(shape, &size), 0);
  p.wkb.resize(static_cast<size_t>(size));
  // The size goes in as the room available, which is why it is asked for first and the buffer
  // resized to it.
  EXPECT_EQ(GV_shape_as_WKB(shape, p.wkb.data(), &size), 0);
  p.is_3d = GV_shape_is_3D(shape);
  p.measured = GV_shape_is_measured(shape);
  int32_t subparts = 0;
  EXPECT_EQ(GV_shape_get_num_parts(shape, &p.parts, &subparts), 0);
  if (GV_shape_has_anno(shape) == 1) {
    GV_ANNO* anno = nullptr;
    GV_SHAPE* part = nullptr;
    char text[256] = {};
    EXPECT_EQ(GV_anno_create(&anno), 0);
    EXPECT_EQ(GV_shape_create(nullptr, &part), 0);
    EXPECT_EQ(GV_shape_get_anno(shape, anno), 0);
    EXPECT_EQ(GV_anno_get_text(anno, text), 0);
    p.text = text;
    // An annotation need not have a leader or a placement. A getter that does not answer 0 leaves
    // the count at 0, and part is read only after a successful call, as it is shared by both.
    if (GV_anno_get_leader(anno, part) == 0) GV_shape_get_num_points(part, 0, 0, &p.leader_points);
    if (GV_anno_get_placement(anno, part) == 0) GV_shape_get_num_points(part, 0, 0, &p.placement_points);
    GV_shape_free(part);
    GV_anno_free(anno);
  }
  if (GV_shape_has_cad(shape) == 1) {
    GV_CAD* cad = nullptr;
    EXPECT_EQ(GV_cad_create(&cad), 0);
    EXPECT_EQ(GV_shape_get_cad(shape, cad), 0);
    // Copies the bytes, because the record that holds them is freed on the next line.
    p.cad.assign(cad->data, cad->data + cad->length);
    GV_cad_free(cad);
  }
  return p;
}

// The test framework prints a failed comparison through this operator. It gives sizes instead of
// bytes to keep the message short, so two shapes that differ only in their bytes print the same.
std::ostream& operator<<(std::ostream& out, const ShapeParts& p) {
  return out << "WKB " << p.wkb.size() << " bytes, 3D " << p.is_3d << " measured " << p.measured << " parts " << p.parts << " text '" << p.text
             << "' leader " << p.leader_points << " placement " << p.placement_points << " CAD " << p.cad.size();
}

// Shapes of every kind a plug-in may yield come back whole, each in its own row, on both roads:
// annotation with leader and placement, z values and measures, many parts, CAD data, an annotated
// line too large for a row buffer (its row goes out of band), and a plain point between them.
TEST_F(StreamPlugins, ShapesOfEveryKindThatAPluginYieldsComeBackWhole) {
  start_and_connect();
  GV_COORDREF* reference = nullptr;
  ASSERT_EQ(GV_coordref_create(&reference), 0);
  ASSERT_EQ(GV_coordref_set_xy(reference, -5000, -5000, 1000), 0);
  // Origins for z and measures are set before a shape is made on the reference, as the measured
  // line needs both.
  ASSERT_EQ(GV_coordref_set_z(reference, -1000, 1000), 0);
  ASSERT_EQ(GV_coordref_set_m(reference, -1000, 1000), 0);
  std::vector<GV_SHAPE*> shapes;
  // Records each shape for the single clean-up at the end, including the leader and placement,
  // which are not sent themselves.
  auto made = [&] {
    GV_SHAPE* shape = nullptr;
    EXPECT_EQ(GV_shape_create(reference, &shape), 0);
    shapes.push_back(shape);
    return shape;
  };
  auto annotate = [&](GV_SHAPE* shape, const char* text, GV_SHAPE* leader, GV_SHAPE* placement) {
    GV_ANNO* anno = nullptr;
    ASSERT_EQ(GV_anno_create(&anno), 0);
    ASSERT_EQ(GV_anno_set_text(anno, text), 0);
    if (leader) {
      ASSERT_EQ(GV_anno_set_leader(anno, leader), 0);
    }
    if (placement) {
      ASSERT_EQ(GV_anno_set_placement(anno, placement), 0);
    }
    ASSERT_EQ(GV_shape_set_anno(shape, anno), 0);
    // The shape is used long after this, so it does not depend on the annotation record, which can
    // go at once.
    GV_anno_free(anno);
  };

  // An annotated point whose annotation has a leader and a placement.
  GV_SHAPE* labelled = made();
  const GV_POINT at{10, 20}, lead[] = {{10, 20}, {11, 21}, {12, 21}};
  ASSERT_EQ(GV_shape_generate_point(1, &at, nullptr, nullptr, labelled), 0);
  GV_SHAPE* leader = made();
  ASSERT_EQ(GV_shape_generate_line(3, 1, nullptr, lead, nullptr, nullptr, leader), 0);
  GV_SHAPE* placement = made();
  const GV_ENVELOPE box{12, 21, 14, 22};
  ASSERT_EQ(GV_shape_generate_rectangle(&box, placement), 0);
  annotate(labelled, "a label with its leader", leader, placement);
  // A line with z values and measures.
  GV_SHAPE* measured = made();
  const GV_POINT line[] = {{1, 1}, {2, 3}, {4, 4}, {6, 2}};
  const double z[] = {10, 12.5, 11, 9}, m[] = {0, 1.5, 3, 4.5};
  ASSERT_EQ(GV_shape_generate_line(4, 1, nullptr, line, z, m, measured), 0);
  // A polygon of 300 parts.
  GV_SHAPE* islands = made();
  std::vector<GV_POINT> corners;
  std::vector<int32_t> offsets;
  for (int k = 0; k < 300; ++k) {
    // Unit squares stand 3 apart in rows of 20, so no two touch: part 45 starts at x = 5 * 3 = 15,
    // y = 2 * 3 = 6.
    const double x = (k % 20) * 3.0, y = (k / 20) * 3.0;
    // Taken before the part's corners are added, so it is the index of its first one. Each ring
    // has five points, the last closing it, which gives offsets 0, 5, 10 and so on up to 1495.
    offsets.push_back(static_cast<int32_t>(corners.size()));
    for (const GV_POINT p : {GV_POINT{x, y}, GV_POINT{x + 1, y}, GV_POINT{x + 1, y + 1}, GV_POINT{x, y + 1}, GV_POINT{x, y}})
      corners.push_back(p);
  }
  ASSERT_EQ(GV_shape_generate_polygon(static_cast<int32_t>(corners.size()), 300, offsets.data(), corners.data(), nullptr,
                                      nullptr, islands),
            0);
  // A point with CAD data.
  GV_SHAPE* drawn = made();
  ASSERT_EQ(GV_shape_generate_point(1, &at, nullptr, nullptr, drawn), 0);
  GV_CAD* cad = nullptr;
  ASSERT_EQ(GV_cad_create(&cad), 0);
  cad->data = static_cast<unsigned char*>(std::malloc(3000));  // the record's own block, freed with it
  cad->size = 3000;
  for (int i = 0; i < 3000; ++i) cad->data[i] = static_cast<unsigned char>(i * 13);
  cad->length = 3000;
  ASSERT_EQ(GV_shape_set_cad(drawn, cad), 0);
  GV_cad_free(cad);
  // A plain point.
  GV_SHAPE* plain = made();
  ASSERT_EQ(GV_shape_generate_point(1, &at, nullptr, nullptr, plain), 0);
  // An annotated line of points far apart, larger than a row buffer.
  GV_SHAPE* long_line = made();
  std::vector<GV_POINT> far;
  // The remainder scatters y so that neighbours lie far apart: 0, 2319.5, 4639, 1954 for the first
  // four points. The largest product, 11999 * 104729 = 1256643271, still fits a 32-bit int.
  for (int i = 0; i < 12000; ++i) far.push_back({i * 0.5, (i * 104729 % 10009) * 0.5});
  ASSERT_EQ(GV_shape_generate_line(static_cast<int32_t>(far.size()), 1, nullptr, far.data(), nullptr, nullptr, long_line),
            0);
  annotate(long_line, "a long line", nullptr, nullptr);
  // The annotated point is sent a second time after the long line, so a row of normal size that
  // follows the out-of-band one is checked too.
  const std::vector<GV_SHAPE*> sent = {labelled, measured, islands, drawn, plain, long_line, labelled};

  on_both_roads([&](GV_CONNECTION* road, bool) {
    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(road, &s), 0);
    char text[] = "read";
    // One string and seven shapes make eight inputs, and the plug-in answers with a row per shape
    // in the order sent, so the row number indexes the sent list.
    std::vector<GV_INPUT_DESC> d{{GV_COLUMN_STRING, 4}};
    std::vector<void*> values{text};
    for (GV_SHAPE* shape : sent) {
      d.push_back({GV_COLUMN_SHAPE, 0});
      values.push_back(shape);
    }
    ASSERT_EQ(GV_stream_invoke_ssa(s, 1, static_cast<int16_t>(d.size()), d.data(), values.data(), "ssatest"), 0);
    ASSERT_EQ(GV_stream_execute(s), 0);
    for (size_t row = 0; row < sent.size(); ++row) {
      SCOPED_TRACE(row);
      ASSERT_EQ(GV_stream_fetch(s), 0);
      // A fresh shape per row, so that annotation or CAD data of one row cannot be mistaken for
      // that of the next.
      GV_SHAPE* got = nullptr;
      ASSERT_EQ(GV_shape_create(nullptr, &got), 0);
      EXPECT_EQ(GV_stream_get_shape(s, 8, got), 0);
      EXPECT_EQ(parts_of(got), parts_of(sent[row]));
      GV_shape_free(got);
    }
    EXPECT_EQ(GV_stream_fetch(s), -4);
    EXPECT_EQ(GV_stream_free(s), 0);
  });
  // Frees from the list of made shapes, not from the sent one, where the annotated point stands
  // twice and would be freed twice.
  for (GV_SHAPE* shape : shapes) GV_shape_free(shape);
  GV_coordref_free(reference);
}

// A value a plug-in gives that its row cannot carry (a text longer than its column, an
// annotation text without its end, a blob longer than its place or of a negative length) is
// refused with -188 and the plug-in's own text, on both roads, and the stream and its connection
// serve on; a blob that fills its place exactly comes back whole.
TEST_F(StreamPlugins, ValuesAPluginGivesThatItsRowCannotCarryAreRefusedAndTheConnectionServesOn) {
  start_and_connect();
  const struct {
    const char* text;
    int32_t blob_size;
    int fetched;
    const char* message;
    const char* plugin_text;
  } cases[] = {
      {"bad:text", 100, -188, "SSA_fetch() gave a text longer than its column", "a text of 300 characters"},
      {"bad:anno", 100, -188, "SSA_fetch() gave an annotation text without its end",
       "an annotation text without its end"},
      {"bad:blob", 100, -188, "SSA_fetch() gave a blob that does not fit its place", "a blob of 60001 bytes"},
      {"bad:blobsize", 100, -188, "SSA_fetch() gave a blob that does not fit its place", "a blob of -2 bytes"},
      {"read", 60000, 0, "", ""},
  };
  // One annotated point serves all cases: it gives the plug-in a row to yield and an annotation to
  // spoil in the "bad:anno" case. It lives until both roads are done.
  GV_SHAPE* labelled = point(geo, 10, 50);
  GV_ANNO* anno = nullptr;
  ASSERT_EQ(GV_anno_create(&anno), 0);
  ASSERT_EQ(GV_anno_set_text(anno, "a label"), 0);
  ASSERT_EQ(GV_shape_set_anno(labelled, anno), 0);
  GV_anno_free(anno);
  on_both_roads([&](GV_CONNECTION* road, bool direct) {
    // All cases of a road share one stream, so one id is enough. On the listener's connection
    // stream() supplies it.
    int32_t id = 1;  // the first stream of the direct connection
    GV_STREAM* s = nullptr;
    if (direct) ASSERT_EQ(GV_stream_create(road, &s), 0);
    else s = stream(&id);
    for (const auto& k : cases) {
      SCOPED_TRACE(k.text);
      std::vector<unsigned char> bytes(static_cast<size_t>(k.blob_size));
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 31);
      // The blob points into the vector, which therefore has to stay in place until the invocation
      // has returned.
      GV_BLOB blob{k.blob_size, bytes.data(), k.blob_size};
      GV_INPUT_DESC d[] = {{GV_COLUMN_STRING, static_cast<int32_t>(std::strlen(k.text))},
                           {GV_COLUMN_BLOB, k.blob_size},
                           {GV_COLUMN_SHAPE, 0}};
      void* values[] = {const_cast<char*>(k.text), &blob, labelled};
      ASSERT_EQ(GV_stream_invoke_ssa(s, 1, 3, d, values, "ssatest"), 0);
      ASSERT_EQ(GV_stream_execute(s), 0);
      EXPECT_EQ(GV_stream_fetch(s), k.fetched);
      if (k.fetched == 0) {
        GV_BLOB got{};
        ASSERT_EQ(GV_stream_get_blob(s, 6, &got), 0);
        // Comparing vectors checks length and content together, so a blob cut short by a byte
        // fails too.
        EXPECT_EQ(std::vector<unsigned char>(got.data, got.data + got.length), bytes);
        std::free(got.data);
        // One shape was sent, so the row just read must be the last.
        EXPECT_EQ(GV_stream_fetch(s), -4);
      } else {
        // The road is passed on because the id counts on that connection; without it the direct
        // round would ask the listener's server.
        const StreamError e = stream_error(id, road);
        EXPECT_EQ(e.code, k.fetched);
        EXPECT_NE(e.message.find(k.message), std::string::npos) << e.message;
        EXPECT_EQ(e.text, k.plugin_text);
      }
      // The stream and its connection serve on.
      EXPECT_EQ(GV_stream_close(s, 1), 0);
      query_cities(s);
      ASSERT_EQ(GV_stream_execute(s), 0);
      EXPECT_EQ(names_of(s).size(), static_cast<size_t>(kRows));
      EXPECT_EQ(GV_stream_close(s, 1), 0);
    }
    EXPECT_EQ(GV_stream_free(s), 0);
  });
  GV_shape_free(labelled);
}

}  // namespace
