// Streams through the real listener: hubctl started as a process of its own, its server process
// reached over loopback TCP (a client that prepared no shared memory names none); a window query fetched whole with shapes and a blob in pieces, and a
// pooled stream used again; a refused window keeps the filters and their mask words; rows a
// connection still buffers when it is freed, and its block of row ids; a wrong password's code
// and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/installed_prefix.h"
#include "client/core/stream_fixture.h"
#include "server/listener/listener_fixture.h"
#include "include/gvb81.h"
#include "client/core/cities_filter.h"

namespace {

using namespace stream_test;

class StreamListener : public listener_test::ListenerTest {
 protected:
  GV_CONNECTION* c = nullptr;

  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    make_cities(instance, svrsys_test::upper(database), [&](const std::string& text) { sql(text); });
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
    GV_ERROR error;
    ASSERT_EQ(GV_connection_create("127.0.0.1", ("port:" + std::to_string(port)).c_str(), database.c_str(), "gvb",
                                   password().c_str(), &error, &c),
              0)
        << error.error_text << " " << error.dbms_text << "\n" << log() << errlog();
  }
  void TearDown() override {
    if (c) GV_connection_free(c);
    ListenerTest::TearDown();
  }

  // Writes rows of the name and points into GVB.CITIES on a stream of the connection, buffered
  // or not; the stream stays open.
  GV_STREAM* write_rows(GV_CONNECTION* connection, const char* name, int count, bool buffered) {
    GV_STREAM* s = nullptr;
    GV_COORDREF* geo = nullptr;
    GV_SHAPE* at = nullptr;
    EXPECT_EQ(GV_stream_create(connection, &s), 0);
    EXPECT_EQ(GV_coordref_create(&geo), 0);
    EXPECT_EQ(GV_coordref_set_xy(geo, kFalseX, kFalseY, kUnits), 0);
    EXPECT_EQ(GV_coordref_set_by_id(geo, 4326), 0);
    EXPECT_EQ(GV_shape_create(geo, &at), 0);
    const char* columns[] = {"NAME", "SHAPE"};
    int rc = GV_stream_insert_table(s, "GVB.CITIES", 2, columns);
    if (rc == 0 && buffered) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
    for (int i = 0; rc == 0 && i < count; ++i) {
      const GV_POINT p{12.0 + (i % 100) * 0.001, 53.0 + (i / 100) * 0.001};
      rc = GV_shape_generate_point(1, &p, nullptr, nullptr, at);
      if (rc == 0) rc = GV_stream_set_string(s, 1, name);
      if (rc == 0) rc = GV_stream_set_shape(s, 2, at);
      if (rc == 0) rc = GV_stream_execute(s);
    }
    EXPECT_EQ(rc, 0) << name;
    GV_shape_free(at);
    GV_coordref_free(geo);
    return s;
  }
  // The system id that the next row written through c takes (the probe row goes again).
  long long next_id() {
    GV_STREAM* s = write_rows(c, "probe", 1, false);
    EXPECT_EQ(GV_stream_free(s), 0);
    const long long id = std::stoll(sql("SELECT gv_row_id FROM gvb.cities WHERE name = 'probe'"));
    sql("DELETE FROM gvb.cities WHERE name = 'probe'");
    return id;
  }
};

// A wrong password through the listener reaches the caller with its code and its text.
TEST_F(StreamListener, AWrongPasswordReachesTheCallerWithItsText) {
  GV_ERROR error;
  GV_CONNECTION* refused = nullptr;
  EXPECT_EQ(GV_connection_create("127.0.0.1", ("port:" + std::to_string(port)).c_str(), database.c_str(), "gvb",
                                 "not-the-password", &error, &refused),
            -9);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(error.error_code, -9);
  EXPECT_STREQ(error.error_text, "Bad login user");
}

// A connection freed while a stream still buffers rows sends them before its server ends: in
// autocommit they are all kept, inside a user transaction that was never committed none are;
// either way no feature id is used twice: the rows have ids of their own, above those another
// connection drew before, and the next id that connection hands out is none of theirs (the ids
// left of the freed connection's last batch are dropped: the layer's sequence takes nothing back).
TEST_F(StreamListener, FreeingAConnectionSendsItsBufferedRowsAndGivesBackItsRowIds) {
  constexpr int kRows = 1000;
  for (const bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "uncommitted user transaction" : "autocommit");
    const char* name = transaction ? "uncommitted" : "autocommitted";
    const long long before = next_id();
    GV_ERROR error;
    GV_CONNECTION* other = nullptr;
    ASSERT_EQ(GV_connection_create("127.0.0.1", ("port:" + std::to_string(port)).c_str(), database.c_str(), "gvb",
                                   password().c_str(), &error, &other),
              0)
        << error.error_text;
    if (transaction) { ASSERT_EQ(GV_connection_start_transaction(other), 0); }
    ASSERT_NE(write_rows(other, name, kRows, true), nullptr);
    GV_connection_free(other);  // no flush, no free of the stream
    // Its server ends on its own: the connection's work is settled once it has.
    ASSERT_TRUE(listener_test::eventually([&] { return instance_status().connected_servers == 1; }));
    const std::string kept = "FROM gvb.cities WHERE name = '" + std::string(name) + "'";
    EXPECT_EQ(sql("SELECT count(DISTINCT gv_row_id) " + kept), transaction ? "0" : std::to_string(kRows));
    if (!transaction) { EXPECT_GT(std::stoll(sql("SELECT min(gv_row_id) " + kept)), before); }
    const long long next = next_id();
    EXPECT_GT(next, before);
    EXPECT_EQ(sql("SELECT count(*) " + kept + " AND gv_row_id = " + std::to_string(next)), "0");
  }
}

// The lines of a log that report a failed call with the system's reason but name nothing it was
// about: "<word>: <reason>", the word without a path.
std::string lines_naming_nothing(const std::string& log) {
  std::vector<std::string> reasons;
  for (int error = 1; error < 134; ++error) reasons.emplace_back(std::strerror(error));
  std::istringstream lines(log);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || line.substr(0, colon).find('/') != std::string::npos) continue;
    if (std::find(reasons.begin(), reasons.end(), line.substr(colon + 2)) != reasons.end()) found += line + "\n";
  }
  return found;
}

// Connections through the listener, of a client that names its character set, leave no line in
// the instance's error log that names nothing: an instance without code-page tables (as the quick
// start makes it) converts nothing and writes nothing of them; one whose code-page folder lacks
// the list of pages names the file it could not open and why.
TEST_F(StreamListener, TheErrorLogNamesWhatAConnectionCouldNotOpen) {
  const std::string folder = home.root() + "/locale/codepage";
  // The character set the client names, read from the variable the listener names.
  setenv("NLS_LANG", "AMERICAN_AMERICA.UTF8", 1);
  struct Unset {
    ~Unset() { unsetenv("NLS_LANG"); }
  } unset;
  for (const bool tables_folder : {false, true}) {
    SCOPED_TRACE(tables_folder ? "a code-page folder without its list" : "no code-page folder");
    if (tables_folder) std::filesystem::create_directories(folder);
    for (int i = 0; i < 3; ++i) {
      GV_ERROR error;
      GV_CONNECTION* other = nullptr;
      ASSERT_EQ(GV_connection_create("127.0.0.1", ("port:" + std::to_string(port)).c_str(), database.c_str(), "gvb",
                                     password().c_str(), &error, &other),
                0)
          << error.error_text;
      RELEASE release{};
      EXPECT_EQ(GV_connection_get_release(other, &release), 0);
      GV_connection_free(other);
    }
    // Every server of those connections has ended (the fixture's own connection stays).
    ASSERT_TRUE(listener_test::eventually([&] { return instance_status().connected_servers == 1; }));
    const std::string log = errlog();
    EXPECT_EQ(lines_naming_nothing(log), "") << log;
    const std::string named = "OPEN " + folder + "/codepage.txt: " + std::strerror(ENOENT);
    EXPECT_EQ(log.find(named) != std::string::npos, tables_folder) << log;
  }
}

TEST_F(StreamListener, AWindowQueryFetchesShapesAndABlobInPiecesOverTcp) {
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  GV_COORDREF* geo = nullptr;
  ASSERT_EQ(GV_coordref_create(&geo), 0);
  ASSERT_EQ(GV_coordref_set_xy(geo, kFalseX, kFalseY, kUnits), 0);
  ASSERT_EQ(GV_coordref_set_by_id(geo, 4326), 0);
  GV_SHAPE* window = nullptr;
  ASSERT_EQ(GV_shape_create(geo, &window), 0);
  const GV_ENVELOPE box{10.0, 50.0, 10.55, 50.51};  // the grid and the big body's point
  ASSERT_EQ(GV_shape_generate_rectangle(&box, window), 0);
  GV_SEARCH_FILTER f = cities_filter(window, SM_ENVP);
  const char* columns[] = {"GV_ROW_ID", "SHAPE", "BODY"};
  char table[] = "GVB.CITIES";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  ASSERT_EQ(GV_stream_query(s, 3, columns, &construct), 0);
  ASSERT_EQ(GV_stream_set_spatial_constraints(s, 1, 0, 1, &f), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  GV_SHAPE* point = nullptr;
  ASSERT_EQ(GV_shape_create(geo, &point), 0);
  std::vector<int32_t> ids;
  int rc = 0, far_points = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    int32_t id = 0;
    ASSERT_EQ(GV_stream_get_integer(s, 1, &id), 0);
    ids.push_back(id);
    ASSERT_EQ(GV_stream_get_shape(s, 2, point), 0);
    GV_POINT p{};
    ASSERT_EQ(GV_shape_get_all_points(point, 0, nullptr, nullptr, &p, nullptr, nullptr), 0);
    const double lon = id == 1000 ? 10.5 : lon_of(id), lat = id == 1000 ? 50.5 : lat_of(id);
    far_points += std::abs(p.x - lon) > 1e-6 || std::abs(p.y - lat) > 1e-6;
    GV_BLOB body{};
    const int body_rc = GV_stream_get_blob(s, 3, &body);
    if (id == 1000) {
      ASSERT_EQ(body_rc, 0);
      ASSERT_EQ(body.length, kBigBlob);
      EXPECT_EQ(body.data[kBigBlob - 1], static_cast<unsigned char>(body_byte(true, kBigBlob)));
      std::free(body.data);
    } else {
      EXPECT_EQ(body_rc, -1004);
    }
  }
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(far_points, 0);
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 601u) << "600 grid points and the body's";
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids[599], 600);
  EXPECT_EQ(ids.back(), 1000);

  // Back to the pool and out again: the same stream, in step with its server.
  EXPECT_EQ(GV_stream_free(s), 0);
  GV_STREAM* again = nullptr;
  ASSERT_EQ(GV_stream_create(c, &again), 0);
  EXPECT_EQ(again, s);
  ASSERT_EQ(GV_stream_prepare_sql(again, "SELECT MAX(GV_ROW_ID) FROM GVB.CITIES"), 0);
  ASSERT_EQ(GV_stream_execute(again), 0);
  ASSERT_EQ(GV_stream_fetch(again), 0);
  int32_t most = 0;
  ASSERT_EQ(GV_stream_get_integer(again, 1, &most), 0);
  EXPECT_EQ(most, 1001);
  EXPECT_EQ(GV_stream_free(again), 0);
  GV_shape_free(point);
  GV_shape_free(window);
  GV_coordref_free(geo);
}

// Filters asked with their masks, then a window the server refuses: the stream goes on with the
// old filters, and each row still brings its mask word to the caller.
TEST_F(StreamListener, ARefusedWindowKeepsTheFiltersAndTheirMasks) {
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  GV_COORDREF* geo = nullptr;
  GV_COORDREF* other = nullptr;
  ASSERT_EQ(GV_coordref_create(&geo), 0);
  ASSERT_EQ(GV_coordref_set_xy(geo, kFalseX, kFalseY, kUnits), 0);
  ASSERT_EQ(GV_coordref_set_by_id(geo, 4326), 0);
  ASSERT_EQ(GV_coordref_create(&other), 0);
  ASSERT_EQ(GV_coordref_set_xy(other, kFalseX, kFalseY, kUnits / 10), 0);
  GV_SHAPE* window = nullptr;
  GV_SHAPE* elsewhere = nullptr;
  ASSERT_EQ(GV_shape_create(geo, &window), 0);
  ASSERT_EQ(GV_shape_create(other, &elsewhere), 0);
  const GV_ENVELOPE box{10.0, 50.0, 10.03, 50.03};
  ASSERT_EQ(GV_shape_generate_rectangle(&box, window), 0);
  ASSERT_EQ(GV_shape_generate_rectangle(&box, elsewhere), 0);
  const char* columns[] = {"GV_ROW_ID"};
  char table[] = "GVB.CITIES";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  ASSERT_EQ(GV_stream_query(s, 1, columns, &construct), 0);
  GV_SEARCH_FILTER kept = cities_filter(window, SM_ENVP), refused = cities_filter(elsewhere, SM_ENVP);
  ASSERT_EQ(GV_stream_set_spatial_constraints(s, 1, 1, 1, &kept), 0);
  EXPECT_LT(GV_stream_set_spatial_constraints(s, 1, 0, 1, &refused), 0) << "a window in another reference";
  ASSERT_EQ(GV_stream_execute(s), 0);
  int rc = 0, rows = 0, unmasked = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    ++rows;
    int32_t mask = 0;
    ASSERT_EQ(GV_stream_get_spatial_masks(s, &mask), 0);
    unmasked += mask == 0;
  }
  EXPECT_EQ(rc, -4);
  EXPECT_GT(rows, 0);
  EXPECT_EQ(unmasked, 0);
  EXPECT_EQ(GV_stream_free(s), 0);
  GV_shape_free(window);
  GV_shape_free(elsewhere);
  GV_coordref_free(geo);
  GV_coordref_free(other);
}

// A relation filter's text of any length the client's compile check takes (256 characters, and
// thousands whose compiled form has the most a compiled text may have) finds the rows of the
// short text of the same relation, from a program built against the installed header over the
// listener and over a direct connection at once; one relation more is refused by the check.
TEST_F(StreamListener, RelationTextsOfEveryLengthTheCheckTakesFindTheRowsOfTheShortText) {
  const std::string source = svrsys_test::env("GVB_SOURCE_DIR"), build = svrsys_test::env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  std::filesystem::copy_file(GVB_SERVER_LIBRARY, home.root() + "/bin/libtendrdb281.so",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string work = home.root() + "/relations";
  std::filesystem::create_directories(work);
  // The program and the header it shares, where the test tree holds them.
  std::filesystem::create_directories(work + "/client/core");
  for (const char* file : {"client/core/relation_texts.c", "client/core/cities_rows.h"})
    std::filesystem::copy_file(source + "/tests/" + file, work + "/" + file);
  const client_test::InstalledPrefix prefix(work);
  std::string output;
  ASSERT_EQ(prefix.install(build, &output), 0) << output;
  ASSERT_EQ(prefix.compile("client/core/relation_texts.c", "relation_texts", &output, "gvb81", "-std=c11 -Wall -Werror -I."), 0)
      << output;
  // The password reaches the programs in their environment, never on a command line.
  setenv("GVBPASSWORD", password().c_str(), 1);
  const std::string run = "GVBHOME='" + home.root() + "' GVBUSER=gvb timeout 120 ./relation_texts ";
  const std::map<std::string, std::string> roads = {
      {"direct", run + "gvb:db2:" + database},
      {"listener", run + "port:" + std::to_string(port) + " 127.0.0.1 " + database}};
  {
    std::ofstream script(work + "/roads.sh");
    for (const auto& [road, command] : roads)
      script << "(" << command << " > " << road << ".out 2>&1; echo $? > " << road << ".rc) &\n";
    script << "wait\n";
  }
  output.clear();
  ASSERT_EQ(prefix.run_here("sh roads.sh", &output), 0) << output;
  for (const auto& [road, command] : roads) {
    SCOPED_TRACE(road);
    std::ifstream code(work + "/" + road + ".rc"), printed(work + "/" + road + ".out");
    std::stringstream text;
    text << printed.rdbuf();
    int rc = -1;
    code >> rc;
    ASSERT_EQ(rc, 0) << text.str() << errlog();
    std::map<std::string, std::pair<long, long>> found;  // name: length and rows (or status)
    std::string name;
    long all = 0;
    ASSERT_TRUE(text >> name >> all && name == "all") << text.str();
    for (long length = 0, answer = 0; text >> name >> length >> answer;) found[name] = {length, answer};
    ASSERT_EQ(found.size(), 4u) << text.str();
    const long rows = found["short"].second;
    EXPECT_GT(rows, 0) << text.str();
    EXPECT_LT(rows, all) << "the relation holds rows back";
    EXPECT_EQ(found["padded"], std::make_pair(256L, rows));
    EXPECT_GT(found["longest"].first, 4000);
    EXPECT_EQ(found["longest"].second, rows);
    EXPECT_EQ(found["too_long"].second, -217) << "the compile check refuses one relation more";
  }
}

}  // namespace
