// Stream inserts through server processes over a real channel: buffered batches with feature ids
// from the layer's minimum id, a long blob spooled through a temporary file, a bad shape reported
// late, direct rows under an autocommit interval, the automatic area lock between two
// connections, a server killed in the middle of a batch, a failed commit at the close, and a
// read-only connection.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/client_shape.h"
#include "server/tendr/instance_servers.h"
#include "system/strm_buf.h"

namespace {

using namespace tendr_test;

constexpr int kBufferSize = 60000;  // below the servers' MAXBUFSIZE
constexpr int kMinimumId = 1000;
constexpr int32_t kBuffered = 1, kDirect = 0;

// One value of a row as the test writes it.
struct Value {
  int16_t indicator = SB_VALUE_NULL;
  std::string text;
  int32_t number = 0;
  GmShape* shape = nullptr;
  std::string blob;
  GV_DATE date{};
};
Value text(std::string t) {
  Value v;
  v.indicator = SB_VALUE_PRESENT;
  v.text = std::move(t);
  return v;
}
Value number(int32_t n) {
  Value v;
  v.indicator = SB_VALUE_PRESENT;
  v.number = n;
  return v;
}
Value shape_value(GmShape* shape) {
  Value v;
  v.indicator = shape ? SB_VALUE_PRESENT : SB_VALUE_NULL;
  v.shape = shape;
  return v;
}
Value date(int32_t year, int32_t month, int32_t day) {
  Value v;
  v.indicator = SB_VALUE_PRESENT;
  v.date.tm_year = year - 1900;
  v.date.tm_mon = month - 1;
  v.date.tm_mday = day;
  return v;
}
// A value whose indicator says neither null nor present.
Value indicated(int16_t indicator) {
  Value v;
  v.indicator = indicator;
  return v;
}
Value blob(std::string bytes) {
  Value v;
  v.indicator = SB_VALUE_PRESENT;
  v.blob = std::move(bytes);
  return v;
}

// The client's side of an insert stream.
struct Inserter {
  explicit Inserter(Session& session) : c(session) {}
  Session& c;
  int32_t id = 0;
  int32_t registration = -1;
  std::vector<column_def> columns;

  chanlsys* ch() const { return c.channel; }
  void request(int32_t code) { c.start(code).put(id); }
  int32_t create() {
    return c.create_stream(&id);
  }
  int32_t insert_table(const std::string& table, const std::vector<std::string>& names) {
    request(CH_CMD_InsertTable);
    CH_write_dynamic_string(ch(), table.c_str());
    CH_write_short(ch(), static_cast<int16_t>(names.size()));
    for (const std::string& n : names) CH_write_dynamic_string(ch(), n.c_str());
    const int32_t status = c.done();
    if (status != 0) return status;
    registration = c.next();
    int16_t count = 0;
    column_def* defs = nullptr;
    if (CH_read_column_def(ch(), &count, &defs) != 0) return 1;
    columns.assign(defs, defs + count);
    std::free(defs);
    for (const column_def& d : columns) {
      if (d.column_type != SB_COLUMN_SHAPE) continue;
      GmCoordRef* ref = nullptr;
      GmCoordRefCreate(&ref);
      c.next();  // the layer's flags
      const int read = CH_read_coordref(ch(), ref);
      GmCoordRefFree(ref);
      if (read != 0) return 1;
    }
    return 0;
  }
  int32_t set_mode(int32_t mode) {
    request(CH_CMD_SetWriteMode);
    return c.put(mode).done();
  }
  // The row's holders pointing at the values.
  struct Row {
    stream_row row{};
    std::vector<int16_t> indicators;
    std::vector<void*> values;
    std::vector<sb_blob> blobs;
  };
  void fill(Row& r, std::vector<Value>& values) {
    const size_t n = columns.size();
    r.indicators.resize(n);
    r.values.assign(n, nullptr);
    r.blobs.assign(n, sb_blob{});
    for (size_t i = 0; i < n; ++i) {
      Value& v = values[i];
      r.indicators[i] = v.indicator;
      if (v.indicator != SB_VALUE_PRESENT) continue;
      switch (columns[i].column_type) {
        case SB_COLUMN_STRING: r.values[i] = v.text.data(); break;
        case SB_COLUMN_SHAPE: r.values[i] = v.shape; break;
        case SB_COLUMN_DATE: r.values[i] = &v.date; break;
        case SB_COLUMN_BLOB:
          r.blobs[i] = sb_blob{static_cast<int32_t>(v.blob.size()),
                               reinterpret_cast<unsigned char*>(v.blob.data()), static_cast<int32_t>(v.blob.size())};
          r.values[i] = &r.blobs[i];
          break;
        default: r.values[i] = &v.number;
      }
    }
    r.row.column_count = static_cast<int16_t>(n);
    r.row.columns = columns.data();
    r.row.indicators = r.indicators.data();
    r.row.values = r.values.data();
  }
  // A direct row: the row, then its blobs (length and segments); `pause` runs after the first
  // segment of a blob.
  int32_t execute_direct(std::vector<Value> values, const std::function<void()>& pause = nullptr) {
    Row r;
    fill(r, values);
    request(CH_CMD_ExecuteInsertTable);
    const int wrote = GVS_write_out_of_band_row(ch(), &r.row);
    if (wrote != 0 && wrote != SB_ROW_HAS_BLOBS) return 1;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].column_type != SB_COLUMN_BLOB || r.indicators[i] == SB_VALUE_NULL) continue;
      const sb_blob& blob = r.blobs[i];
      c.put(blob.length);
      if (pause && blob.length > SB_BLOB_SEGMENT_SIZE) {
        for (int32_t sent = 0; sent < blob.length;) {
          const int32_t piece = std::min(blob.length - sent, SB_BLOB_SEGMENT_SIZE);
          CH_write_blob_seg(ch(), blob.data + sent, piece, sent + piece == blob.length);
          sent += piece;
          if (sent == SB_BLOB_SEGMENT_SIZE) {
            CH_flush(ch());
            pause();
          }
        }
        CH_write_blob_end(ch(), blob.length, 1);
      } else {
        GVS_write_direct_blob(ch(), &blob);
      }
    }
    return c.done();
  }

  // Buffered rows: a buffer is filled and sent whenever the next row does not fit.
  strm_buf* buffer = nullptr;
  int32_t refused = 0;  // the pending error an exchange answered
  ~Inserter() { SB_free(buffer); }
  bool send_buffer(int32_t code) {
    request(code);
    CH_flush(ch());
    refused = c.next();
    if (refused != 0) return false;
    if (code == CH_CMD_FlushBufferedWrites) SB_set_last_buffer(buffer);
    SB_send_buffer(ch(), buffer);
    CH_flush(ch());
    SB_reset(buffer);
    SB_set_type(buffer, SB_WRITING);
    return true;
  }
  // 0 while the rows went, else the pending error the server answered.
  int32_t add(std::vector<Value> values) {
    if (!buffer) SB_init(SB_WRITING, 0, kBufferSize, 0, SB_NATIVE, &buffer);
    Row r;
    fill(r, values);
    int rc = SB_put_row(&r.row, 0, buffer);
    if (rc == SB_BUFFER_FULL) {
      if (!send_buffer(CH_CMD_ExecuteInsertTable)) return refused;
      rc = SB_put_row(&r.row, 0, buffer);
    }
    return rc == 0 ? 0 : rc;
  }
  // FlushBufferedWrites: the pending error (then no buffer goes) or the last buffer; the status.
  int32_t flush() {
    if (!buffer) SB_init(SB_WRITING, 0, kBufferSize, 0, SB_NATIVE, &buffer);
    if (!send_buffer(CH_CMD_FlushBufferedWrites)) {
      const int32_t status = c.status();
      return status == refused ? status : 1000000 + status;  // the status repeats the pending error
    }
    return c.status();
  }
};

GmShape* point(int32_t x, int32_t y) {
  gsetest::ShapeSpec spec{"p", GM_POINT, {{x, y}}, false, false, ""};
  return layer_test::client_shape(spec);
}

// A point row of the PLACES layer: name, number and shape.
std::vector<Value> place(const std::string& name, int32_t n, GmShape* shape) {
  return {text(name), number(n), shape_value(shape)};
}

class ServerInserts : public ServedInstance {
 protected:
  std::vector<GmShape*> shapes;
  ~ServerInserts() override {
    for (GmShape* s : shapes) layer_test::free_client_shape(s);
  }
  GmShape* at(int32_t x, int32_t y) {
    shapes.push_back(point(x, y));
    return shapes.back();
  }

  void SetUp() override {
    ServedInstance::SetUp();
    if (HasFatalFailure()) return;
    places_layer();
  }

  // GVB.PLACES: a registered point layer (number 1) whose feature ids start at 1000.
  void places_layer() {
    sql("DELETE FROM db2gse.gse_layer WHERE layer_schema = 'GVB' AND layer_table = 'PLACES';"
        "CREATE TABLE gvb.places (name VARCHAR(20), num INTEGER, shape db2gse.st_point, gv_row_id INTEGER)");
    register_point_layer("PLACES", {0, 0, 100000, 100000}, 1000, kMinimumId);
  }

  void start_places(Session& c, Inserter& w, int32_t mode) {
    ASSERT_EQ(w.create(), 0);
    ASSERT_EQ(w.set_mode(mode), 0);
    ASSERT_EQ(w.insert_table("PLACES", {"NAME", "NUM", "SHAPE"}), 0);
    (void)c;
  }
  std::string count(const std::string& table = "gvb.places") { return sql("SELECT count(*) FROM " + table); }
};

TEST_F(ServerInserts, TenThousandBufferedFeaturesGetIdsFromTheMinimumIdAndReadBackEqual) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  Inserter w{c};
  ASSERT_NO_FATAL_FAILURE(start_places(c, w, kBuffered));
  EXPECT_EQ(w.registration, 1);
  ASSERT_EQ(w.columns.size(), 3u) << "the layer's feature-id column is the insert's own";
  constexpr int kRows = 10000;
  for (int i = 0; i < kRows; ++i) {
    GmShape* shape = point(10 * (i % 100), 10 * (i / 100));
    const int32_t rc = w.add(place("n" + std::to_string(i), i, shape));
    layer_test::free_client_shape(shape);
    ASSERT_EQ(rc, 0) << "row " << i;
  }
  EXPECT_EQ(count(), "0") << "a batch is committed by its flush";
  ASSERT_EQ(w.flush(), 0);
  EXPECT_EQ(sql("SELECT count(*) || ' ' || min(gv_row_id) || ' ' || max(gv_row_id) || ' ' || count(DISTINCT gv_row_id) "
                "FROM gvb.places"),
            "10000 1000 10999 10000")
      << "feature ids from the minimum id, one per row";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.places WHERE name <> 'n' || num OR db2gse.xmin(shape) <> 10 * (num % 100) "
                "OR db2gse.ymin(shape) <> 10 * (num / 100) OR gv_row_id - 1000 <> num"),
            "0")
      << "every row as it was sent, in order";
  const SM_PINFO* entry = SM_pinfo_find(segment, c.pid);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->features_written, kRows);
}


// A buffered row whose indicator is neither null nor present (nor a shape that was not sent)
// is refused with its batch's rows after it, whatever the row before it held: nothing is read
// from where no value came, and the row before's value is not stored for it.
TEST_F(ServerInserts, ABufferedRowWhoseIndicatorIsNeitherNullNorPresentIsRefused) {
  sql("CREATE TABLE gvb.tallies (name VARCHAR(20), num INTEGER)");
  const struct {
    const char* name;
    Value before;
    int16_t indicator;
  } cases[] = {{"after a null", indicated(SB_VALUE_NULL), 5},
               {"after a value", ::number(7), 5},
               {"a shape's not-sent on a number", ::number(8), SB_SHAPE_NOT_SENT},
               {"zero", ::number(9), 0}};
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sql("DELETE FROM gvb.tallies");
    Inserter w{c};
    ASSERT_EQ(w.create(), 0);
    ASSERT_EQ(w.set_mode(kBuffered), 0);
    ASSERT_EQ(w.insert_table("TALLIES", {"NAME", "NUM"}), 0);
    ASSERT_EQ(w.add({text("good"), k.before}), 0);
    ASSERT_EQ(w.add({text("bad"), indicated(k.indicator)}), 0);
    ASSERT_EQ(w.add({text("after"), ::number(1)}), 0);
    EXPECT_EQ(w.flush(), GVB_INVALID_PARAM_VALUE);
    EXPECT_EQ(sql("SELECT string_agg(name || ':' || coalesce(num::text, 'null'), ',') FROM gvb.tallies"),
              std::string("good:") + (k.before.indicator == SB_VALUE_NULL ? "null" : std::to_string(k.before.number)))
        << "the row before is stored, the refused row and those after it are not";
    w.request(CH_CMD_CloseStream);
    EXPECT_EQ(c.put(0).done(), 0) << "the server serves on";
  }
}

// A buffered row's date lies in the block wherever the values before it end; it is stored as
// sent.
TEST_F(ServerInserts, ABufferedDateAfterTextsOfEveryLengthStoresAsSent) {
  sql("CREATE TABLE gvb.dated (name VARCHAR(20), day DATE)");
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  Inserter w{c};
  ASSERT_EQ(w.create(), 0);
  ASSERT_EQ(w.set_mode(kBuffered), 0);
  ASSERT_EQ(w.insert_table("DATED", {"NAME", "DAY"}), 0);
  for (const char* name : {"a", "ab", "abc", "abcd"}) ASSERT_EQ(w.add({text(name), date(2024, 2, 29)}), 0);
  ASSERT_EQ(w.flush(), 0);
  EXPECT_EQ(sql("SELECT string_agg(name || ' ' || day, ',' ORDER BY name) FROM gvb.dated"),
            "a 2024-02-29,ab 2024-02-29,abc 2024-02-29,abcd 2024-02-29");
}

// Closing a stream that loaded rows stores the layer's extent grown by them, never shrunk.
TEST_F(ServerInserts, ClosingALoadStreamStoresTheLayersExtentWithItsRows) {
  sql("UPDATE gvb.layers SET minx = 100, miny = 100, maxx = 200, maxy = 200 WHERE table_name = 'PLACES'");
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  Inserter w{c};
  ASSERT_NO_FATAL_FAILURE(start_places(c, w, kBuffered));
  for (auto [x, y] : {std::pair{500, 700}, std::pair{150, 50}, std::pair{900, 300}}) {
    GmShape* shape = point(x, y);
    const int32_t rc = w.add(place("p", x, shape));
    layer_test::free_client_shape(shape);
    ASSERT_EQ(rc, 0);
  }
  ASSERT_EQ(w.flush(), 0);
  EXPECT_EQ(sql("SELECT minx || ' ' || miny || ' ' || maxx || ' ' || maxy FROM gvb.layers WHERE table_name = 'PLACES'"),
            "100 100 200 200")
      << "the extent is stored when the stream is reset";
  w.request(CH_CMD_CloseStream);
  ASSERT_EQ(c.put(0).done(), 0);
  EXPECT_EQ(sql("SELECT minx || ' ' || miny || ' ' || maxx || ' ' || maxy FROM gvb.layers WHERE table_name = 'PLACES'"),
            "100 50 900 700");
}

// A load stream whose extent cannot be stored is reset or freed all the same: -1010, and the
// server's warnings name the request's own step and give the database's error.
TEST_F(ServerInserts, AnExtentThatCannotBeStoredIsAnsweredWithTheWarningsOfTheStepThatTriedIt) {
  const struct {
    const char* step;
    int32_t request;
  } steps[] = {{"stream_close", CH_CMD_CloseStream}, {"stream_free", CH_CMD_DeleteStream}};
  for (const auto& k : steps) {
    SCOPED_TRACE(k.step);
    sql("UPDATE gvb.layers SET minx = 100, miny = 100, maxx = 200, maxy = 200 WHERE table_name = 'PLACES'");
    const std::string errlog = home.root() + "/etc/gvb.errlog";  // where a server's diagnostics go
    std::filesystem::remove(errlog);
    Session c;
    serve_admin(&c);
    Inserter w{c};
    start_places(c, w, kBuffered);
    GmShape* shape = point(500, 700);
    const int32_t added = w.add(place("p", 1, shape));
    layer_test::free_client_shape(shape);
    const int32_t flushed = w.flush();
    sql("CREATE OR REPLACE FUNCTION gvb.no_extent() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'extents are frozen'; END$$; "
        "CREATE TRIGGER no_extent BEFORE UPDATE ON gvb.layers FOR EACH ROW EXECUTE FUNCTION gvb.no_extent()");
    w.request(k.request);
    if (k.request == CH_CMD_CloseStream) c.put(0);
    const int32_t status = c.done();
    c.start(CH_CMD_Shutdown);
    CH_flush(c.channel);
    Children::get().wait(c.pid);
    std::ifstream file(errlog);
    const std::string output((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    sql("DROP TRIGGER no_extent ON gvb.layers");
    ASSERT_EQ(added, 0);
    ASSERT_EQ(flushed, 0);
    EXPECT_EQ(status, -1010);
    EXPECT_NE(output.find(std::string("WARNING: ") + k.step + " failed to alter layer extent for -51. The layer extent "
                          "remains unchanged. \n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(std::string("DBMS Error in ") + k.step + "(): "), std::string::npos) << output;
  }
}

// Two server processes loading one layer and ending together: the stored extent covers both.
TEST_F(ServerInserts, TwoServersLoadingOneLayerLeaveAnExtentThatCoversBoth) {
  sql("UPDATE gvb.layers SET minx = 100, miny = 100, maxx = 200, maxy = 200 WHERE table_name = 'PLACES'");
  Session a, b;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&a));
  ASSERT_NO_FATAL_FAILURE(serve_admin(&b));
  Inserter wa{a}, wb{b};
  ASSERT_NO_FATAL_FAILURE(start_places(a, wa, kBuffered));
  ASSERT_NO_FATAL_FAILURE(start_places(b, wb, kBuffered));
  for (auto [w, x, y] : {std::tuple{&wa, 20, 900}, std::tuple{&wb, 800, 30}}) {
    GmShape* shape = point(x, y);
    const int32_t rc = w->add(place("p", x, shape));
    layer_test::free_client_shape(shape);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(w->flush(), 0);
  }
  // Both resets go out before either answer is read.
  wa.request(CH_CMD_CloseStream);
  a.put(0);
  CH_flush(a.channel);
  wb.request(CH_CMD_CloseStream);
  b.put(0);
  CH_flush(b.channel);
  EXPECT_EQ(a.next(), 0);
  EXPECT_EQ(b.next(), 0);
  EXPECT_EQ(sql("SELECT minx || ' ' || miny || ' ' || maxx || ' ' || maxy FROM gvb.layers WHERE table_name = 'PLACES'"),
            "20 30 800 900");
}

TEST_F(ServerInserts, ABlobAboveTheInMemoryLimitIsSpooledThroughAPrivateFileThatIsGoneAfterwards) {
  sql("CREATE TABLE gvb.docs (name VARCHAR(20), body BYTEA)");
  const std::string spool = home.root() + "/spool";
  ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
  auto files = [&] {
    std::vector<std::string> names;
    if (DIR* d = opendir(spool.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(spool + "/" + e->d_name);
      closedir(d);
    }
    return names;
  };
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve(&c, "gvb", password(), 0, spool));
  Inserter w{c};
  ASSERT_EQ(w.create(), 0);
  ASSERT_EQ(w.insert_table("DOCS", {"NAME", "BODY"}), 0);
  EXPECT_EQ(w.registration, 0) << "a table that is not registered";
  std::string big(200000, '\0');  // above the in-memory limit of 65,536 bytes
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
  mode_t mode = 0;
  size_t spooled = 0;
  const int32_t status = w.execute_direct({text("big"), blob(big)},
                                          [&] {
                                            for (int i = 0; i < 1000 && files().empty(); ++i) usleep(10000);
                                            const auto names = files();
                                            spooled = names.size();
                                            struct stat st {};
                                            if (spooled == 1 && stat(names[0].c_str(), &st) == 0) mode = st.st_mode & 0777;
                                          });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(spooled, 1u) << "the blob went through one temporary file";
  EXPECT_EQ(mode, 0600u) << "readable by the server's user alone";
  EXPECT_TRUE(files().empty()) << "the temporary file is removed";
  ASSERT_EQ(w.execute_direct({text("small"), blob(big.substr(0, 5000))},
                             [&] { spooled = files().size(); }),
            0);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(sql("SELECT string_agg(name || ':' || length(body), ' ' ORDER BY name) FROM gvb.docs"),
            "big:200000 small:5000");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.docs, generate_series(0, length(body) - 1) i "
                "WHERE get_byte(body, i) <> (i * 7) % 251"),
            "0")
      << "every byte as sent";
}

TEST_F(ServerInserts, ABadShapeIsReportedAtTheNextExchangeAndAtTheFlushKeepingTheRowsBeforeIt) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  Inserter w{c};
  ASSERT_NO_FATAL_FAILURE(start_places(c, w, kBuffered));
  for (int i = 0; i < 10; ++i) {
    GmShape* shape = at(100 + i, 100);
    if (i == 5) shape->numofpts = 1000;  // more points than its feature holds
    ASSERT_EQ(w.add(place("b" + std::to_string(i), i, shape)), 0);
  }
  ASSERT_TRUE(w.send_buffer(CH_CMD_ExecuteInsertTable)) << "the buffer's exchange began without an error";
  ASSERT_EQ(w.add(place("late", 99, at(5, 5))), 0);
  EXPECT_FALSE(w.send_buffer(CH_CMD_ExecuteInsertTable)) << "the next exchange answers the error and takes no buffer";
  const int32_t code = w.refused;
  EXPECT_NE(code, 0);
  EXPECT_EQ(w.flush(), code) << "the flush answers the same error";
  EXPECT_EQ(sql("SELECT string_agg(name, ' ' ORDER BY num) FROM gvb.places"), "b0 b1 b2 b3 b4")
      << "the rows before the bad shape are kept, none after it";
  c.start(CH_CMD_GetstreamError).put(w.id);
  EXPECT_EQ(c.done(), code) << "the stream's error record holds it";
}

// A line among the points of a point layer is a shape the buffer's bulk write does not carry:
// the layer's constructor judges it, after the rows before it are written, and refuses it; in a
// user transaction the rows before it are kept, none after it is written, and the flush answers
// the refusal. A row of another stream after it goes the bulk way again.
TEST_F(ServerInserts, AShapeOfAnotherTypeGoesAloneAfterTheRowsBeforeItAndItsRefusalIsTheFlushs) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  ASSERT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
  Inserter w{c};
  ASSERT_NO_FATAL_FAILURE(start_places(c, w, kBuffered));
  gsetest::ShapeSpec line_shape{"l", GM_LINE, {{1, 1}, {2, 2}}, false, false, ""};
  GmShape* line = layer_test::client_shape(line_shape);
  shapes.push_back(line);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(w.add(place("b" + std::to_string(i), i, i == 5 ? line : at(100 + i, 100))), 0);
  EXPECT_EQ(w.flush(), -51) << "the constructor's refusal";
  ASSERT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
  EXPECT_EQ(sql("SELECT string_agg(name, ' ' ORDER BY num) FROM gvb.places"), "b0 b1 b2 b3 b4")
      << "the rows before it are kept, none after it";
  Inserter again{c};
  ASSERT_NO_FATAL_FAILURE(start_places(c, again, kBuffered));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(again.add(place("c" + std::to_string(i), 20 + i, at(200 + i, 100))), 0);
  EXPECT_EQ(again.flush(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.places WHERE name LIKE 'c%'"), "3");
}

// A row the database refuses in the middle of a buffer (among the first rows, in a group the
// buffer writes at once, among the rows after the last group): the rows before it are written
// (kept in a user transaction, rolled back with the batch outside one), none after it, and its
// failure is the pending error.
TEST_F(ServerInserts, ARowTheDatabaseRefusesKeepsTheRowsBeforeItAndNoneAfter) {
  sql("ALTER TABLE gvb.places ADD CONSTRAINT places_small_num CHECK (num < 1000)");
  struct Case {
    bool user_transaction;
    int rows, refused;
    const char* kept;  // count and largest number
  };
  for (const Case& t : {Case{true, 10, 5, "5 4"}, Case{true, 150, 100, "100 99"}, Case{true, 150, 140, "140 139"},
                        Case{false, 150, 100, "0 -1"}, Case{true, 150, 0, "0 -1"}, Case{true, 150, 149, "149 148"},
                        Case{true, 2, 1, "1 0"}}) {
    SCOPED_TRACE(std::string(t.user_transaction ? "in a user transaction" : "alone") + ", refused row " +
                 std::to_string(t.refused) + " of " + std::to_string(t.rows));
    sql("DELETE FROM gvb.places");
    Session c;
    ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
    if (t.user_transaction) {
      ASSERT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
    }
    Inserter w{c};
    ASSERT_NO_FATAL_FAILURE(start_places(c, w, kBuffered));
    for (int i = 0; i < t.rows; ++i)
      ASSERT_EQ(w.add(place("r" + std::to_string(i), i == t.refused ? 5000 : i, at(300 + i, 300))), 0);
    ASSERT_TRUE(w.send_buffer(CH_CMD_ExecuteInsertTable));
    EXPECT_EQ(w.flush(), -51) << "the refused row's failure is the flush's answer";
    if (t.user_transaction) {
      ASSERT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
    }
    EXPECT_EQ(sql("SELECT count(*) || ' ' || coalesce(max(num), -1) FROM gvb.places"), t.kept);
  }
}

// A buffer that is not the last is written while the server reads the next one, so a row the
// database refuses there is found when the next buffer is written: that buffer is taken but
// none of its rows is written, the exchange after it answers the failure, and so does the
// flush; when the flush brings the next buffer, the flush answers it; a commit of the user
// transaction waits for the buffer first and commits the rows before the refused one, whose
// failure the flush then answers. The rows before the refused one are kept, none after it.
TEST_F(ServerInserts, ARowRefusedWhileTheNextBufferIsReadIsAnsweredLaterAndNothingAfterItIsWritten) {
  sql("ALTER TABLE gvb.places ADD CONSTRAINT places_small_num CHECK (num < 1000)");
  enum Next { kTwoBuffers, kFlush, kCommit };
  for (const Next next : {kTwoBuffers, kFlush, kCommit}) {
    SCOPED_TRACE(next == kTwoBuffers ? "two buffers follow" : next == kFlush ? "the flush brings the next buffer"
                                                                              : "a commit follows");
    sql("DELETE FROM gvb.places");
    Session c;
    ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
    ASSERT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
    Inserter w{c};
    ASSERT_NO_FATAL_FAILURE(start_places(c, w, kBuffered));
    auto fill = [&](int first, int refused) {  // ten rows numbered from `first`
      for (int i = first; i < first + 10; ++i)
        ASSERT_EQ(w.add(place("r" + std::to_string(i), i == refused ? 5000 : i, at(300 + i, 300))), 0);
    };
    ASSERT_NO_FATAL_FAILURE(fill(0, 4));
    ASSERT_TRUE(w.send_buffer(CH_CMD_ExecuteInsertTable));
    if (next == kCommit) {
      ASSERT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
      EXPECT_EQ(sql("SELECT count(*) || ' ' || coalesce(max(num), -1) FROM gvb.places"), "4 3")
          << "committed: the rows before the refused one";
    }
    ASSERT_NO_FATAL_FAILURE(fill(10, -1));
    if (next == kTwoBuffers) {
      EXPECT_TRUE(w.send_buffer(CH_CMD_ExecuteInsertTable)) << "taken while the buffer before it is written";
      ASSERT_NO_FATAL_FAILURE(fill(20, -1));
      EXPECT_FALSE(w.send_buffer(CH_CMD_ExecuteInsertTable)) << "the exchange after it answers the failure";
      EXPECT_EQ(w.refused, -51);
    }
    EXPECT_EQ(w.flush(), -51) << "the flush answers the refused row";
    if (next != kCommit) {
      ASSERT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
    }
    EXPECT_EQ(sql("SELECT count(*) || ' ' || coalesce(max(num), -1) FROM gvb.places"), "4 3");
  }
}

// A buffer of rows reaches the database as one statement, every value as sent: texts with the
// characters a bulk load's text form escapes, NULLs, and stored shapes equal to the ones the
// shape's constructor makes for a single row.
TEST_F(ServerInserts, ABufferOfRowsIsWrittenByOneStatementWithEveryValueAsSent) {
  sql("CREATE TABLE gvb.statements (n INTEGER);"
      "CREATE FUNCTION gvb.count_statement() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN INSERT INTO gvb.statements VALUES (1); RETURN NULL; END $$;"
      "CREATE TRIGGER places_statements AFTER INSERT ON gvb.places FOR EACH STATEMENT "
      "EXECUTE FUNCTION gvb.count_statement()");
  const std::vector<std::string> names = {"tab\there", "line\nbreak", "back\\slash", "\\N", "", "a\rb", "plain"};
  std::vector<std::string> sent;
  for (const std::string& n : names) {
    std::string text;
    for (size_t i = 0; i < n.size(); ++i) {
      if (n[i] != '\\') {
        text += n[i];
        continue;
      }
      const char e = n[++i];
      text += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    }
    sent.push_back(text);
  }
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  Inserter w{c};
  ASSERT_NO_FATAL_FAILURE(start_places(c, w, kBuffered));
  constexpr int kRows = 20;
  for (int i = 0; i < kRows; ++i) {
    std::vector<Value> row = place(sent[i % sent.size()], -i, i == 3 ? nullptr : at(7 * i, 11 * i));
    if (i == 5) row[0] = Value{};
    if (i == 6) row[1] = Value{};
    ASSERT_EQ(w.add(row), 0);
  }
  ASSERT_EQ(w.flush(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.statements"), "1") << "the buffer's rows in one statement";
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const std::string name = i == 5 ? "NULL" : "'" + sent[i % sent.size()] + "'";
    const std::string where = "gv_row_id " + std::string(i == 3 ? "IS NULL" : "= " + std::to_string(kMinimumId + i - (i > 3)));
    EXPECT_EQ(sql("SELECT count(*) FROM gvb.places WHERE " + where + " AND name IS NOT DISTINCT FROM " +
name + " AND num IS NOT DISTINCT FROM " + (i == 6 ? "NULL" : std::to_string(-i)) +
                  (i == 3 ? " AND shape IS NULL" : " AND db2gse.xmin(shape) = " + std::to_string(7 * i) +
                                                       " AND db2gse.ymin(shape) = " + std::to_string(11 * i))),
              "1");
  }
  // The same point written alone goes through the constructor: the stored values are equal.
  ASSERT_EQ(w.set_mode(kDirect), 0);
  ASSERT_EQ(w.execute_direct(place("alone", 100, at(14, 22))), 0);
  EXPECT_EQ(sql("SELECT count(DISTINCT shape::text) || ' ' || count(*) FROM gvb.places "
                "WHERE db2gse.xmin(shape) = 14 AND db2gse.ymin(shape) = 22"),
            "1 2");
}

// RowIdsGetRange sizes its blocks by the connection's stream that inserts into the table: a
// buffered one's grow, a direct one's stay small; without such a stream there is none (-107).
TEST_F(ServerInserts, RowIdBlocksAreSizedByTheStreamThatInsertsIntoTheTable) {
  for (const auto& [mode, sizes] :
       {std::tuple{kBuffered, std::vector<int32_t>{16, 32, 64}}, std::tuple{kDirect, std::vector<int32_t>{1, 16, 16}}}) {
    SCOPED_TRACE(mode == kBuffered ? "buffered" : "direct");
    Session c;
    ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
    auto take = [&c](int32_t registration, int32_t* first, int32_t* count) {
      const int32_t status = c.start(CH_CMD_RowIdsGetRange).put(registration).done();
      if (status == 0) *first = c.next(), *count = c.next();
      return status;
    };
    int32_t first = 0, count = 0;
    EXPECT_EQ(take(1, &first, &count), -107) << "no stream inserts into the table yet";
    Inserter w{c};
    ASSERT_NO_FATAL_FAILURE(start_places(c, w, mode));
    int64_t next = 0;
    for (const int32_t size : sizes) {
      ASSERT_EQ(take(w.registration, &first, &count), 0);
      EXPECT_EQ(count, size);
      EXPECT_GE(first, next) << "blocks do not overlap";
      next = static_cast<int64_t>(first) + count;
    }
    EXPECT_EQ(take(w.registration + 1, &first, &count), -107) << "another table";
  }
}

TEST_F(ServerInserts, DirectRowsInAUserTransactionCommitEveryAutocommitInterval) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  ASSERT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
  ASSERT_EQ(c.start(CH_CMD_SetAutoCommit).put(3).done(), 0);
  Inserter w{c};
  ASSERT_NO_FATAL_FAILURE(start_places(c, w, kDirect));
  for (int i = 0; i < 7; ++i) ASSERT_EQ(w.execute_direct(place("d" + std::to_string(i), i, at(10 * i, 10))), 0);
  EXPECT_EQ(count(), "6") << "committed after the third and the sixth row";
  ASSERT_EQ(c.start(CH_CMD_RollbackTransaction).done(), 0);
  EXPECT_EQ(count(), "6") << "the seventh row went back";
  ASSERT_EQ(w.execute_direct(place("alone", 7, at(1, 1))), 0);
  EXPECT_EQ(count(), "7") << "outside a user transaction a direct row is committed at once";
}

// Waits until the server has worked through what was sent: a request it answers comes after it.
void sync(Session& c) {
  c.start(CH_CMD_GetStreamSpec);
  CH_flush(c.channel);
  for (int i = 0; i < 10; ++i) c.next();
}

// The area locks of a type (4: automatic, -1: any) the connection holds on layer 1.
int area_locks(SM_HANDLE* segment, int pid, int type = 4) {
  struct Count {
    int pid, type, n;
  } count{pid, type, 0};
  SM_locks_find_on_layer(segment, 1, 1,
                         [](void* word, SM_AREA_LOCK* lock) {
                           auto* c = static_cast<Count*>(word);
                           if (lock->pid == c->pid && (c->type < 0 || lock->lock_type == c->type)) c->n++;
                           return 0;
                         },
                         &count);
  return count.n;
}

// The places layer locked exclusively, or freed, by the connection: the answer.
int32_t lock_places(Session& c) {
  return c.start(CH_CMD_LockFeatureType).put(std::string("PLACES")).put(std::string("SHAPE")).put(1).done();
}
int32_t free_places(Session& c) {
  return c.start(CH_CMD_FreeLock).put(std::string("PLACES")).put(std::string("SHAPE")).done();
}

// An open batch holds no area of the layer: another connection's rows written alone there go in
// while it is open, and its exclusive lock of the layer is granted. That lock keeps the batch's
// next buffer out: the flush answers the lock status within the bound (2 s here) while the lock
// is still held, and nothing of the batch is stored; once it is freed a batch goes in.
TEST_F(ServerInserts, AnOpenBatchHoldsNoAreaButAnothersLockStillKeepsItsRowsOut) {
  Session a, b;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&a));
  ASSERT_NO_FATAL_FAILURE(serve_admin(&b));
  Inserter wa{a}, wb{b};
  ASSERT_NO_FATAL_FAILURE(start_places(a, wa, kBuffered));
  ASSERT_NO_FATAL_FAILURE(start_places(b, wb, kDirect));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(wa.add(place("a" + std::to_string(i), i, at(100 + 10 * i, 100))), 0);
  ASSERT_TRUE(wa.send_buffer(CH_CMD_ExecuteInsertTable));
  sync(a);
  EXPECT_EQ(area_locks(segment, a.pid), 0) << "an open batch holds no area";
  EXPECT_EQ(wb.execute_direct(place("inside", 1, at(150, 100))), 0) << "among the open batch's rows";
  EXPECT_EQ(wb.execute_direct(place("far", 2, at(50000, 50000))), 0) << "another area";
  EXPECT_EQ(area_locks(segment, b.pid), 0) << "a direct row's lock ends with its commit";
  ASSERT_EQ(lock_places(b), 0) << "nothing of the open batch meets it";
  for (int i = 20; i < 40; ++i) ASSERT_EQ(wa.add(place("a" + std::to_string(i), i, at(100 + 10 * i, 100))), 0);
  ASSERT_TRUE(wa.send_buffer(CH_CMD_ExecuteInsertTable));
  EXPECT_EQ(wa.flush(), -49) << "the other's lock of the layer keeps the batch out";
  EXPECT_EQ(area_locks(segment, b.pid, 1), 1) << "answered while the lock is held";
  EXPECT_EQ(count(), "2") << "nothing of the refused batch";
  ASSERT_EQ(free_places(b), 0);
  Inserter again{a};
  ASSERT_NO_FATAL_FAILURE(start_places(a, again, kBuffered));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(again.add(place("a" + std::to_string(i), i, at(100 + 10 * i, 100))), 0);
  ASSERT_EQ(again.flush(), 0);
  EXPECT_EQ(area_locks(segment, a.pid), 0) << "nothing held after the commit";
  EXPECT_EQ(wb.execute_direct(place("inside", 3, at(150, 100))), 0);
  EXPECT_EQ(count(), "23");
}

// A server killed in an open batch, beside its own lock of the layer (which keeps none of its own
// rows out): the flushed batch is kept, and its locks go with it, so another's row is stored.
TEST_F(ServerInserts, AServerKilledInABatchLeavesWhatWasCommittedAndFreesItsLocks) {
  Session a, b;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&a));
  Inserter wa{a};
  ASSERT_NO_FATAL_FAILURE(start_places(a, wa, kBuffered));
  ASSERT_EQ(lock_places(a), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(wa.add(place("k" + std::to_string(i), i, at(200 + i, 200))), 0);
  ASSERT_EQ(wa.flush(), 0) << "its own lock keeps none of its rows out";
  for (int i = 100; i < 200; ++i) ASSERT_EQ(wa.add(place("k" + std::to_string(i), i, at(200 + i, 200))), 0);
  ASSERT_TRUE(wa.send_buffer(CH_CMD_ExecuteInsertTable));
  sync(a);
  ASSERT_EQ(area_locks(segment, a.pid, -1), 1) << "its lock of the layer alone: an open batch holds no area";
  ASSERT_EQ(kill(a.pid, SIGKILL), 0);
  EXPECT_NE(Children::get().wait(a.pid), -999) << "the server ended";
  EXPECT_EQ(count(), "100") << "the flushed batch alone";
  EXPECT_EQ(area_locks(segment, a.pid, -1), 0);
  ASSERT_NO_FATAL_FAILURE(serve_admin(&b));
  Inserter wb{b};
  ASSERT_NO_FATAL_FAILURE(start_places(b, wb, kDirect));
  EXPECT_EQ(wb.execute_direct(place("after", 1, at(250, 200))), 0) << "the layer is free again";
}

TEST_F(ServerInserts, AFailedCommitOfQueuedRowsIsTheAnswerOfTheFlushAndOfTheClose) {
  sql("CREATE TABLE gvb.uniq (name VARCHAR(20), CONSTRAINT uniq_name UNIQUE (name) DEFERRABLE INITIALLY DEFERRED)");
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "flush");
    Inserter w{c};
    ASSERT_EQ(w.create(), 0);
    ASSERT_EQ(w.set_mode(kBuffered), 0);
    ASSERT_EQ(w.insert_table("UNIQ", {"NAME"}), 0);
    for (const char* name : {"x", "x"}) ASSERT_EQ(w.add({text(name)}), 0);
    ASSERT_TRUE(w.send_buffer(CH_CMD_ExecuteInsertTable));
    if (close) {
      w.request(CH_CMD_CloseStream);
      EXPECT_NE(c.put(0).done(), 0) << "the close writes the queued rows first and answers their failure";
    } else {
      EXPECT_NE(w.flush(), 0);
    }
    EXPECT_EQ(count("gvb.uniq"), "0") << "rolled back";
  }
  c.start(CH_CMD_GetServerTime);
  CH_flush(c.channel);
  EXPECT_GT(c.next(), 0) << "the channel is in step";
}

TEST_F(ServerInserts, ABufferForAStreamThatInsertsNothingIsReadAndRefusedAtTheNextExchange) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  Inserter w{c};
  ASSERT_EQ(w.create(), 0);
  ASSERT_EQ(w.set_mode(kBuffered), 0);
  w.columns = {column_def{"NAME", SB_COLUMN_STRING, 20, 0, 1, 3}};  // no InsertTable before
  ASSERT_EQ(w.add({text("lost")}), 0);
  ASSERT_TRUE(w.send_buffer(CH_CMD_ExecuteInsertTable)) << "nothing was pending yet";
  ASSERT_EQ(w.add({text("lost")}), 0);
  EXPECT_FALSE(w.send_buffer(CH_CMD_ExecuteInsertTable));
  EXPECT_NE(w.refused, 0);
  sync(c);  // the buffer was read: the next request is answered in step
  Inserter other{c};
  EXPECT_EQ(other.create(), 0);
}

TEST_F(ServerInserts, AReadOnlyConnectionRefusesInsertsAndStaysInStep) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve(&c, "gvb", password(), 1));
  Inserter w{c};
  ASSERT_EQ(w.create(), 0);
  EXPECT_EQ(w.set_mode(kBuffered), -302);
  EXPECT_EQ(w.insert_table("PLACES", {"NAME", "NUM", "SHAPE"}), -302);
  w.request(CH_CMD_FlushBufferedWrites);
  EXPECT_EQ(c.done(), -302);
  EXPECT_EQ(count(), "0");
  Inserter other{c};
  EXPECT_EQ(other.create(), 0) << "the channel is in step";
}

}  // namespace
