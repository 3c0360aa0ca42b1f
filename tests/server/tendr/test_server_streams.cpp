// Streams of a server over a real channel: the stream table, layer queries with spatial filters,
// free SQL, row buffers fetched whole (full buffers, rows out of band, a blob in pieces, single
// rows), the statistics over a query, over each channel kind, and a client that vanishes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/query_fixture.h"
#include "server/tendr/tendr_fixture.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "system/ch_records.h"
#include "system/shm_transport.h"
#include "system/strm_buf.h"

namespace {

using namespace tendr_test;
using query_test::hex;

struct WatcherEnd : ::testing::Environment {
  void TearDown() override { SubPrograms_End(); }
};
const auto* const watcher_end = ::testing::AddGlobalTestEnvironment(new WatcherEnd);

constexpr int kPoints = 600;        // points on a 30 x 20 grid, ids 1 ..
constexpr int kBlobBytes = 150000;  // the body of the row with id 1000
constexpr int kWideNote = 3500;     // the note of the row with id 1001, wider than a small buffer

// A client's side of one stream.
struct StreamClient {
  Client& c;
  int32_t id = 0;
  std::vector<column_def> columns{};
  std::shared_ptr<GmCoordRef> layer_ref{};  // the shape column's, from the last column answer
  int16_t mask_words = 0;  // per row, one for each filter of the last accepted window

  chanlsys* ch() const { return c.channel; }
  void request(int32_t code) {
    CH_write_command(ch(), code);
    CH_write_long(ch(), id);
  }
  void flush() { CH_flush(ch()); }
  int32_t create() {
    c.send(CH_CMD_CreateStream);
    if (CH_read_long(ch(), &id) != 0) return 1;
    if (id < 0) return id;
    for (int i = 0; i < 4; ++i) {
      int32_t word = 0;
      CH_read_long(ch(), &word);
    }
    return 0;
  }
  // The column answer: definitions, then per shape column its flags and coordinate reference
  // (and in the query form per raster column an id).
  bool read_columns() {
    int16_t count = 0;
    column_def* defs = nullptr;
    if (CH_read_column_def(ch(), &count, &defs) != 0) return false;
    columns.assign(defs, defs + count);
    std::free(defs);
    for (const column_def& d : columns) {
      if (d.column_type != SB_COLUMN_SHAPE) continue;
      int32_t flags = 0;
      GmCoordRef* ref = nullptr;
      GmCoordRefCreate(&ref);
      layer_ref.reset(ref, GmCoordRefFree);
      if (CH_read_long(ch(), &flags) != 0 || CH_read_coordref(ch(), ref) != 0) return false;
    }
    return true;
  }
  int32_t query(std::vector<std::string> names, const std::string& table, const std::string& where = "") {
    request(CH_CMD_QueryLayer);
    CH_write_short(ch(), static_cast<int16_t>(names.size()));
    for (auto& n : names) CH_write_dynamic_string(ch(), n.c_str());
    std::string t = table;
    char* tables[] = {t.data()};
    std::string w = where;
    GV_SQL_CONSTRUCT construct{1, tables, w.empty() ? nullptr : w.data()};
    CH_write_construct(ch(), &construct);
    flush();
    const int32_t status = c.status();
    if (status == 0 && !read_columns()) return 1;
    return status;
  }
  std::string error() {
    request(2);  // GetstreamError
    flush();
    int32_t code = c.status(), dbms = 0;
    char message[1024] = {0}, text[1024] = {0};
    if (code != 0 && (CH_read_long(ch(), &dbms) != 0 || CH_read_string(ch(), message, sizeof message) != 0 ||
                      CH_read_string(ch(), text, sizeof text) != 0))
      return std::to_string(code) + " without its record";
    return std::to_string(code) + " " + std::to_string(dbms) + " " + message + " " + text;
  }
  // Free SQL: the status, and the result columns on success.
  int32_t prepare(const char* text) {
    request(CH_CMD_PrepareSql);
    CH_write_dynamic_string(ch(), text);
    flush();
    const int32_t status = c.status();
    return status == 0 && !read_columns() ? 1 : status;
  }
  int32_t execute() {
    request(CH_CMD_ExecuteSpatialQuery);
    flush();
    return c.status();
  }
  // A rectangle filter on the layer's shapes (in system units of the layer's reference).
  // With method 16 the relation text travels as the filter record's compiled text.
  int32_t window(int16_t order, int32_t x0, int32_t y0, int32_t x1, int32_t y1, GmCoordRef* ref = nullptr,
                 int32_t fid = 0, const char* table = "GVB.CITIES", int32_t method = SM_ENVP,
                 const char* compiled_relation = nullptr) {
    GVS_SEARCH_FILTER f{};
    std::snprintf(f.table, sizeof f.table, "%s", table);
    std::snprintf(f.column, sizeof f.column, "SHAPE");
    f.method = method;
    f.truth = 1;
    f.compiled_relation = const_cast<char*>(compiled_relation);
    if (fid) {
      f.filter_type = GV_ID_FILTER;
      f.fid = fid;
      std::snprintf(f.id_table, sizeof f.id_table, "GVB.CITIES");
    } else {
      f.filter_type = GV_SHAPE_FILTER;
      GmShapeCreate(nullptr, &f.shape);
      GmsShapeAllocate(f.shape, 5, 1, 0);
      GmPoint ring[5] = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
      std::memcpy(f.shape->pts, ring, sizeof ring);
      f.shape->numofpts = 5;
      f.shape->entity = GM_AREA;
      GmsShapeSetActive(f.shape);
      if (!ref) ref = layer_ref.get();
      if (ref) GmCoordRefCreate(&f.shape->coordref), GmCoordRefDuplicate(ref, f.shape->coordref);
    }
    request(CH_CMD_SetSpatialConstraints);
    CH_write_short(ch(), order);
    CH_write_long(ch(), 1);
    CH_write_filter_array(ch(), 1, &f);
    flush();
    if (f.filter_type == GV_SHAPE_FILTER) GmShapeFree(f.shape);
    const int32_t status = c.status();
    if (status == 0) mask_words = 1;  // a refused window keeps the stream's filters
    return status;
  }

  struct Fetched {
    std::vector<std::string> rows;
    std::vector<int32_t> masks;  // each row's mask words, in order
    int buffers = 0, out_of_band = 0, blobs_sent = 0;
    int32_t failure = 0;
    bool first_empty_last = false;
  };
  // Every row, buffer by buffer; a cut blob fetched with SendBlob.
  Fetched fetch_all(int buffer_size) {
    Fetched out;
    strm_buf* b = nullptr;
    SB_init(SB_READING, 0, buffer_size, 0, CH_is_xdr_type(ch()) ? SB_XDR : SB_NATIVE, &b);
    stream_row row{};
    row.column_count = static_cast<int16_t>(columns.size());
    row.columns = columns.data();
    std::vector<int32_t> mask_values(mask_words);
    row.extra_count = mask_words;
    row.extra_values = mask_values.data();
    GVS_allocate_row_pointers(&row, 0);
    for (int round = 0; round < 100000; ++round) {
      request(CH_CMD_NextBuffer);
      flush();
      if (const int rc = SB_receive_buffer(ch(), b); rc != 0) {
        out.failure = rc;
        break;
      }
      out.buffers++;
      if (round == 0) out.first_empty_last = b->row_count == 0 && b->last && !b->out_of_band;
      if (b->out_of_band) {
        out.out_of_band++;
        if (GVS_read_out_of_band_row(ch(), &row, 1) != 0) {
          out.failure = -1;
          break;
        }
        out.rows.push_back(text(row, nullptr));
        out.masks.insert(out.masks.end(), mask_values.begin(), mask_values.end());
        continue;
      }
      const int partial = b->partial_blob_column;
      for (int left = b->row_count; left > 0; --left) {
        if (SB_get_row(b, &row) != 0) {
          out.failure = -2;
          break;
        }
        std::string blob_text;
        for (int i = 0; i < row.column_count; ++i) {
          if (columns[i].column_type != SB_COLUMN_BLOB || row.indicators[i] != SB_VALUE_PRESENT) continue;
          sb_blob blob{};
          SB_get_blob(b, &row, i, &blob);
          if (left == 1 && partial == i) {  // the rest through SendBlob
            request(CH_CMD_SendBlob);
            CH_write_short(ch(), static_cast<int16_t>(i));
            flush();
            if (GVS_read_direct_blob(ch(), 0, 0, -1, &blob) != 0) out.failure = -3;
            out.blobs_sent++;
          }
          blob_text += digest(blob);
          std::free(blob.data);
        }
        out.rows.push_back(text(row, b) + blob_text);
        out.masks.insert(out.masks.end(), mask_values.begin(), mask_values.end());
      }
      if (b->last || out.failure) break;
    }
    GVS_free_row_pointers(&row);
    SB_free(b);
    return out;
  }
  // The text of an out-of-band row of the first `count` described columns, read off the channel;
  // "(unread)" when it cannot be read.
  std::string out_of_band_text(int16_t count) {
    stream_row row{};
    row.column_count = count;
    row.columns = columns.data();
    GVS_allocate_row_pointers(&row, 0);
    const std::string t = GVS_read_out_of_band_row(ch(), &row, 1) == 0 ? text(row, nullptr) : "(unread)";
    GVS_free_row_pointers(&row);
    return t;
  }
  static std::string digest(const sb_blob& blob) {
    unsigned sum = 0;
    for (int i = 0; i < blob.length; ++i) sum = sum * 31 + blob.data[i];
    return " blob " + std::to_string(blob.length) + "/" + std::to_string(sum);
  }
  std::string text(const stream_row& row, strm_buf*) const {
    std::string t;
    for (int i = 0; i < row.column_count; ++i) {
      if (row.indicators[i] == SB_VALUE_PRESENT && columns[i].column_type == SB_COLUMN_BLOB) {
        t += " b";  // its bytes are read apart
        continue;
      }
      if (row.indicators[i] != SB_VALUE_PRESENT || !row.values[i]) {
        t += " -";
        continue;
      }
      switch (columns[i].column_type) {
        case SB_COLUMN_INTEGER: {
          int32_t v = 0;
          std::memcpy(&v, row.values[i], 4);
          t += " " + std::to_string(v);
          break;
        }
        case SB_COLUMN_STRING:
          t += " " + std::to_string(std::strlen(static_cast<const char*>(row.values[i]))) + ":" +
               std::string(static_cast<const char*>(row.values[i])).substr(0, 8);
          break;
        case SB_COLUMN_SHAPE: {
          const auto* shape = static_cast<const GmShape*>(row.values[i]);
          t += " shape " + std::to_string(shape->fid) + " " + std::to_string(shape->numofpts);
          break;
        }
        default: t += " ?";
      }
    }
    return t;
  }
};

// A query description of one column over a construct.
GV_QUERYINFO one_column_query(char** columns, GV_SQL_CONSTRUCT* construct) {
  GV_QUERYINFO info{};
  std::memcpy(info.tag, GV_QUERYINFO_TAG, 4);
  info.num_columns = 1;
  info.columns = columns;
  info.construct = construct;
  info.query_type = GV_QUERYINFO_TYPE_DEFAULT;
  return info;
}

class ServerStreams : public InstanceParent {
 protected:
  std::string dbname;

  ServerStreams() : InstanceParent("streams_") {}
  void SetUp() override {
    InstanceParent::SetUp();
    if (HasFatalFailure()) return;
    dbname = svrsys_test::upper(database);
    fixture_layer();
  }

  // GVB.CITIES: a point layer with a spatial index, registered with row ids; a grid of points,
  // one row with a 150,000-byte body and one with a note wider than a small buffer.
  void fixture_layer() {
    sql("DELETE FROM db2gse.gse_layer WHERE layer_schema = 'GVB' AND layer_table = 'CITIES';"
        "CREATE TABLE gvb.cities (name VARCHAR(20), pop INTEGER, note VARCHAR(10000), body BYTEA, "
        "shape db2gse.st_point, gv_row_id INTEGER);"
        "CREATE INDEX cities_ix ON gvb.cities USING gist (shape)");
    register_point_layer("CITIES", {0, 0, 3000, 2000}, 100, 1);
    if (HasFatalFailure()) return;
    std::string values;
    auto point = [](int id, int x, int y) {
      return hex(gsetest::build({"p", GM_POINT, {{x, y}}}, 1).with_trailer());
    };
    for (int i = 0; i < kPoints; ++i) {
      const int x = 100 * (i % 30) + 50, y = 100 * (i / 30) + 50;
      values += std::string(i ? "," : "") + "('c" + std::to_string(i + 1) + "', " + std::to_string(i) +
                ", NULL, NULL, db2gse.pointfromgvb(" + point(i + 1, x, y) + ", NULL), " + std::to_string(i + 1) + ")";
    }
    sql("INSERT INTO gvb.cities VALUES " + values);
    sql("INSERT INTO gvb.cities VALUES ('blob', -1, NULL, (SELECT string_agg(chr(65 + g % 26), '')::bytea FROM "
        "generate_series(1, " + std::to_string(kBlobBytes) + ") g), db2gse.pointfromgvb(" + point(1000, 5, 5) +
        ", NULL), 1000), ('wide', -2, repeat('w', " + std::to_string(kWideNote) + "), NULL, db2gse.pointfromgvb(" +
        point(1001, 7, 7) + ", NULL), 1001)");
  }

  StartupBlock block() {
    StartupBlock b;
    b.password = password();
    b.home = home.root();
    b.maxstreams = 3;
    b.minbufsize = 4000;
    b.maxbufsize = 100000;
    return b;
  }

  struct Started {
    int pid = -1, answer = -1, block = -1;
    ~Started() {
      if (answer >= 0) close(answer);
      if (block >= 0) close(block);
    }
  };

  // A server process of the kind with its client past the first exchange.
  void serve(Started* s, Client* c, StartupBlock b) {
    char shm_name[SHM_NAME_SIZE] = SHM_NO_CHANNEL_NAME;
    shm_transport* transport = nullptr;
    if (b.kind == TENDR_SHARED_MEMORY) {
      SHM_make_channel_name(shm_name, sizeof shm_name);
      ASSERT_EQ(SHM_client_init(&transport, shm_name), 0);
    }
    const char* w[5] = {instance_name.c_str(), "localhost", database.c_str(), "gvb", shm_name};
    s->pid = SubPrograms_StartProgram(0, 0, GVB_TENDR_PROGRAM, &s->answer, &s->block, 0, w[0], w[1], w[2], w[3], w[4],
                                      nullptr);
    ASSERT_GT(s->pid, 0);
    ASSERT_EQ(b.write(s->block, 29), 29);
    ParentAnswer a = read_answer(s->answer);
    ASSERT_EQ(a.status, 0) << a.message;
    if (b.kind == TENDR_SHARED_MEMORY) {
      c->channel = CH_create(CH_SHARED_MEMORY, 0, nullptr);
      ASSERT_EQ(CH_reset_shared_chanl_io(transport, c->channel, a.pid), 0);
    } else {
      c->socket = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(a.port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(c->socket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      c->channel = CH_create(b.channel_kind, 0, &c->socket);
    }
    RELEASE release{};
    int32_t blob = 0, pool = 0;
    ASSERT_TRUE(c->first_exchange(&release, &blob, &pool));
  }

  // A server process with its client past the first exchange and one stream created.
  void serve_with_stream(Started* s, StreamClient* q, StartupBlock b) {
    serve(s, &q->c, b);
    if (HasFatalFailure()) return;
    ASSERT_EQ(q->create(), 0);
  }
};

TEST_F(ServerStreams, RowLockingOfAStreamSwitchesWithoutADatabaseRowLockService) {
  auto set_rowlocking = [](Client& c, int32_t stream, int32_t mode) {
    c.send(CH_CMD_RowLockSetStream);
    CH_write_long(c.channel, stream);
    CH_write_long(c.channel, mode);
    CH_flush(c.channel);
    return c.status();
  };
  for (int16_t readonly : {0, 1}) {
    StartupBlock b = block();
    b.readonly = readonly;
    Started s;
    Client c;
    serve(&s, &c, b);
    if (HasFatalFailure()) return;
    StreamClient a{c};
    ASSERT_EQ(a.create(), 0);
    EXPECT_EQ(set_rowlocking(c, a.id + 1, 1), -107) << "a stream the connection does not hold";
    EXPECT_EQ(set_rowlocking(c, a.id, 1), readonly ? -302 : 0) << "read-only " << readonly;
    EXPECT_EQ(set_rowlocking(c, a.id, 0), readonly ? -302 : 0);
  }
}

// A read-only server's free SQL changes nothing: a statement without rows is refused with the
// instance's read-only status before it runs, and a query that would write (a change inside it,
// or after a setting that asks for writable transactions) fails in the database, whose
// transactions on that connection are all read-only. A large object, which the database lets a
// read-only transaction write, goes with the transaction whose commit it fails, also one made
// past a query's first row.
TEST_F(ServerStreams, AReadOnlyServersFreeSqlWritesNothing) {
  StartupBlock b = block();
  b.readonly = 1;
  Started s;
  Client c;
  StreamClient q{c};
  ASSERT_NO_FATAL_FAILURE(serve_with_stream(&s, &q, b));
  sql("CREATE FUNCTION gvb.purge() RETURNS INTEGER AS $$ BEGIN DELETE FROM gvb.cities WHERE pop < 3; RETURN 1; END "
      "$$ LANGUAGE plpgsql");
  const std::string rows = sql("SELECT count(*) FROM gvb.cities");
  const std::string large_objects = sql("SELECT count(*) FROM pg_largeobject_metadata");
  const struct {
    const char* text;
    bool refused_at_prepare;
    bool fails_when_run;  // else the change goes when its transaction ends
  } writes[] = {
      {"DELETE FROM gvb.cities WHERE pop < 3", true, true},
      {"UPDATE gvb.cities SET pop = 0", true, true},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", true, true},
      {"SELECT gvb.purge() AS n", false, true},
      {"SELECT set_config('default_transaction_read_only', 'off', false) AS v", false, false},
      {"SELECT gvb.purge() AS n", false, true},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.text);
    const int32_t prepared = q.prepare(w.text);
    if (w.refused_at_prepare) {
      EXPECT_EQ(prepared, -302);
      continue;
    }
    ASSERT_EQ(prepared, 0);
    q.request(CH_CMD_ExecuteSql);
    q.flush();
    int32_t status = c.status();
    if (status == 0) status = q.fetch_all(100000).failure;
    if (w.fails_when_run) { EXPECT_NE(status, 0) << "a change inside a query"; }
  }
  // A large object written in a query: the commit of its transaction fails, which the next
  // request may be the one to answer (once).
  const auto prepare_after_write = [&](const char* text) {
    const int32_t prepared = q.prepare(text);
    if (prepared == 0) return 0;
    EXPECT_NE(q.error().find("read-only transaction"), std::string::npos) << "the commit's failure";
    return q.prepare(text);
  };
  for (const char* text :
       {"SELECT lo_from_bytea(0, '\\x01'::bytea) AS o", "SELECT lo_from_bytea(0, '\\x02'::bytea) AS o FROM gvb.cities"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(prepare_after_write(text), 0);
    q.request(CH_CMD_ExecuteSql);
    q.flush();
    if (c.status() == 0) q.fetch_all(100000);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.cities"), rows) << "no row deleted";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.cities WHERE pop = 0"), "1") << "no row updated";
  ASSERT_EQ(prepare_after_write("SELECT name FROM gvb.cities WHERE pop = 1"), 0) << "queries run";
  q.request(CH_CMD_ExecuteSql);
  q.flush();
  ASSERT_EQ(c.status(), 0);
  EXPECT_EQ(q.fetch_all(100000).rows, (std::vector<std::string>{" 2:c2"}));
  c.close();
  EXPECT_EQ(Children::get().wait(s.pid), 0) << "the server ends, its last transaction ended";
  EXPECT_EQ(sql("SELECT count(*) FROM pg_largeobject_metadata"), large_objects) << "no large object written";
  sql("DROP FUNCTION gvb.purge()");
}

TEST_F(ServerStreams, TheStreamTableLimitsStreamsAndChecksItsSpecification) {
  Started s;
  Client c;
  serve(&s, &c, block());
  if (HasFatalFailure()) return;
  StreamClient a{c}, b{c}, d{c}, e{c};
  ASSERT_EQ(a.create(), 0);
  ASSERT_EQ(b.create(), 0);
  ASSERT_EQ(d.create(), 0);
  EXPECT_EQ(e.create(), -108) << "MAXSTREAMS 3";
  EXPECT_EQ((std::vector<int32_t>{a.id, b.id, d.id}), (std::vector<int32_t>{1, 2, 3}));
  c.send(CH_CMD_DeleteStream);
  CH_write_long(c.channel, 2);
  CH_flush(c.channel);
  EXPECT_EQ(c.status(), 0);
  c.send(CH_CMD_DeleteStream);
  CH_write_long(c.channel, 2);
  CH_flush(c.channel);
  EXPECT_EQ(c.status(), -107);
  ASSERT_EQ(e.create(), 0);
  EXPECT_EQ(e.id, 4) << "ids are not given twice";

  const struct {
    const char* name;
    std::vector<int32_t> words;
    int32_t status;
  } specs[] = {{"MAXBUFSIZE below MINBUFSIZE", {5000, 4000, 0, 0, 0, 0, 0, 0, 0, 0}, -66},
               {"a zero MINBUFSIZE takes the current 4000", {0, 3000, 0, 0, 0, 0, 0, 0, 0, 0}, -66},
               {"a negative word", {0, 0, -1, 0, 0, 0, 0, 0, 0, 0}, -66},
               {"word 7 above its limit 0", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, -159},
               {"array size above the instance's", {0, 0, 0, 101, 0, 0, 0, 0, 0, 0}, -159},
               {"zero words keep the current values", {0, 50000, 0, 0, 0, 0, 0, 0, 0, 0}, 0}};
  for (const auto& k : specs) {
    c.send(CH_CMD_SetStreamSpec);
    for (int32_t w : k.words) CH_write_long(c.channel, w);
    CH_flush(c.channel);
    EXPECT_EQ(c.status(), k.status) << k.name;
  }
  c.send(CH_CMD_GetStreamSpec);
  std::vector<int32_t> spec(10);
  for (int32_t& w : spec) ASSERT_EQ(CH_read_long(c.channel, &w), 0);
  EXPECT_EQ(spec[0], 4000);
  EXPECT_EQ(spec[1], 50000);
  EXPECT_EQ(spec[3], 100);
}

TEST_F(ServerStreams, QueryErrorsAnswerTheirStatusAndKeepTheStream) {
  Started s;
  Client c;
  StreamClient q{c};
  ASSERT_NO_FATAL_FAILURE(serve_with_stream(&s, &q, block()));
  EXPECT_EQ(q.prepare("SELECT name, shape FROM gvb.cities"), -307) << "free SQL selecting a shape column";
  ASSERT_EQ(q.prepare("SELECT name, pop FROM gvb.cities WHERE pop < 3 ORDER BY pop"), 0);
  EXPECT_EQ(q.columns.size(), 2u);
  q.request(CH_CMD_ExecuteSql);
  q.flush();
  ASSERT_EQ(c.status(), 0);
  auto rows = q.fetch_all(100000).rows;
  EXPECT_EQ(rows, (std::vector<std::string>{" 4:wide -2", " 4:blob -1", " 2:c1 0", " 2:c2 1", " 2:c3 2"}));
  q.request(CH_CMD_ExecuteSql);
  q.flush();
  ASSERT_EQ(c.status(), 0) << "free SQL run again once its rows have ended";
  EXPECT_EQ(q.fetch_all(100000).rows, rows);

  ASSERT_EQ(q.query({"GV_ROW_ID", "SHAPE"}, "CITIES"), 0);
  EXPECT_EQ(q.window(1, 0, 0, 140, 140), 0) << "order 1: no analysis";
  ASSERT_EQ(q.execute(), 0);
  auto windowed = q.fetch_all(100000);
  rows = windowed.rows;
  EXPECT_EQ(rows.size(), 3u) << "the points at (50,50), (5,5) and (7,7)";
  ASSERT_EQ(windowed.masks.size(), 3u) << "each row carries its filter's mask word";
  for (int32_t mask : windowed.masks) EXPECT_NE(mask, 0) << "the relations the row's shape has with the window";
  EXPECT_EQ(q.window(1, 0, 0, 140, 140), 0);
  ASSERT_EQ(q.execute(), 0) << "a query run again once its rows have ended " << q.error();
  EXPECT_EQ(q.fetch_all(100000).rows, rows);
  EXPECT_EQ(q.window(2, 0, 0, 140, 140), 0) << "order 2: the envelope of the analysis";
  ASSERT_EQ(q.execute(), 0) << q.error();
  EXPECT_EQ(q.fetch_all(100000).rows, rows);
  GmCoordRef* other = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&other), 0);
  ASSERT_EQ(GmCoordRefSetXY(other, 1000, 0, 10), 0);
  EXPECT_EQ(q.window(2, 0, 0, 1000, 1000, other), -138);
  GmCoordRefFree(other);
  ASSERT_EQ(q.execute(), 0) << q.error();
  EXPECT_EQ(q.fetch_all(100000).rows, rows) << "the stream kept its filters";
  // A layer of its own, refused by the database stream of a query on CITIES.
  sql("CREATE TABLE gvb.towns (shape db2gse.st_point, gv_row_id INTEGER)");
  point_layer(2, "TOWNS", {0, 0, 3000, 2000}, 100, 1);
  const int32_t other_layer = q.window(2, 0, 0, 1000, 1000, nullptr, 0, "GVB.TOWNS");
  EXPECT_NE(other_layer, 0) << "a filter on a layer the query does not read";
  ASSERT_EQ(q.execute(), 0) << q.error();
  windowed = q.fetch_all(100000);
  EXPECT_EQ(windowed.rows, rows) << "the stream kept its filters";
  EXPECT_EQ(windowed.masks.size(), 3u) << "and their mask words";
  EXPECT_EQ(q.window(2, 0, 0, 0, 0, nullptr, 99999), -22) << "a feature id that does not exist";
  EXPECT_EQ(q.window(2, 0, 0, 0, 0, nullptr, 1), 0) << "the feature of id 1";
  ASSERT_EQ(q.execute(), 0);
  EXPECT_EQ(q.fetch_all(100000).rows, (std::vector<std::string>{" 1 shape 1 1"}));
}

// The windows of one layer query in a row, each answered as the client reads it: the execution
// answers 0 before the statement reaches the database, so a window whose statement fails there
// (a division by zero in the query's own condition, on the one row of the window that has
// pop 5) answers its failure in its first buffer, with the database's detail in the stream's
// error, and the transaction goes on: the next window has its rows. A window with no rows
// answers one empty last buffer; a refused constraint keeps the last window's filters.
TEST_F(ServerStreams, WindowsOfOneQueryAnswerEachFailureWhereItHappens) {
  Started s;
  Client c;
  StreamClient q{c};
  ASSERT_NO_FATAL_FAILURE(serve_with_stream(&s, &q, block()));
  ASSERT_EQ(q.query({"GV_ROW_ID", "SHAPE"}, "CITIES", "where (1 / (pop - 5)) IS NOT NULL"), 0);
  const std::vector<std::string> near_origin{" 1 shape 1 1", " 1000 shape 1000 1", " 1001 shape 1001 1"};
  struct Case {
    const char* what;
    int32_t x0, y0, x1, y1;
    int32_t constraint_status, buffer_failure;
    std::vector<std::string> rows;  // of a window that has its rows
    bool empty_last;
  };
  const Case cases[] = {
      {"rows near the origin", 0, 0, 140, 140, 0, 0, near_origin, false},
      {"the row with pop 5 divides by zero in the database", 500, 0, 600, 100, 0, GVB_DBMS_ERROR, {}, false},
      {"the transaction survived the failed statement", 0, 0, 140, 140, 0, 0, near_origin, false},
      {"no rows in the window", 2910, 1910, 2940, 1940, 0, 0, {}, true},
      {"the failure again, after an empty window", 500, 0, 600, 100, 0, GVB_DBMS_ERROR, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(q.window(2, k.x0, k.y0, k.x1, k.y1), k.constraint_status);
    ASSERT_EQ(q.execute(), 0) << q.error();
    const auto fetched = q.fetch_all(100000);
    EXPECT_EQ(fetched.failure, k.buffer_failure);
    if (k.buffer_failure != 0) {
      EXPECT_NE(q.error().find("22012"), std::string::npos) << q.error();
      continue;
    }
    auto rows = fetched.rows;
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, k.rows);
    EXPECT_EQ(fetched.first_empty_last, k.empty_last);
  }
  GmCoordRef* other = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&other), 0);
  ASSERT_EQ(GmCoordRefSetXY(other, 1000, 0, 10), 0);
  EXPECT_EQ(q.window(2, 0, 0, 1000, 1000, other), -138) << "a window on another coordinate reference";
  GmCoordRefFree(other);
  ASSERT_EQ(q.execute(), 0) << q.error();
  EXPECT_EQ(q.fetch_all(100000).failure, GVB_DBMS_ERROR) << "the refused window kept the failing one";
  EXPECT_EQ(q.window(2, 0, 0, 140, 140), 0);
  ASSERT_EQ(q.execute(), 0) << q.error();
  auto rows = q.fetch_all(100000).rows;
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, near_origin);
}

// A feature-id filter of a stream in a state of a multiversioned layer takes the feature as the
// state shows it: moved there onto another feature, the window of its shape finds both; in the
// base state it finds the feature alone where it was.
TEST_F(ServerStreams, AFeatureIdFilterInAStateTakesTheFeatureAsTheStateShowsIt) {
  // CITIES multiversioned: its adds and deletes tables, as the registration makes them.
  sql("UPDATE gvb.table_registry SET object_flags = object_flags | 8 WHERE registration_id = 1;"
      "CREATE TABLE gvb.a1 (LIKE gvb.cities, gvb_state_id INTEGER NOT NULL);"
      "CREATE TABLE gvb.d1 (gvb_state_id INTEGER NOT NULL, gvb_deletes_row_id INTEGER NOT NULL, "
      "deleted_at INTEGER NOT NULL)");
  ASSERT_EQ(registry_init(segment, instance), 0);

  Started s;
  Client c;
  StreamClient q{c};
  ASSERT_NO_FATAL_FAILURE(serve_with_stream(&s, &q, block()));
  STATE record{};
  CH_write_command(c.channel, CH_CMD_StateCreate);
  CH_write_long(c.channel, 0);
  CH_write_state(c.channel, &record);
  CH_flush(c.channel);
  ASSERT_EQ(c.status(), 0);
  STATE created{};
  ASSERT_EQ(CH_read_state(c.channel, &created), 0);
  std::free(created.lineage);
  const std::string state = std::to_string(created.state_id);
  // Feature 1, at (50, 50) in the base rows, moved in the state onto feature 32 at (150, 150).
  sql("INSERT INTO gvb.a1 (name, pop, shape, gv_row_id, gvb_state_id) SELECT 'moved', 0, shape, 1, " + state +
      " FROM gvb.cities WHERE gv_row_id = 32;"
      "INSERT INTO gvb.d1 (gvb_state_id, gvb_deletes_row_id, deleted_at) VALUES (0, 1, " + state + ");"
      "INSERT INTO gvb.mvtables_modified (state_id, registration_id) VALUES (" + state + ", 1)");
  auto in_state = [&](int32_t id) {
    q.request(CH_CMD_StreamSetState);
    CH_write_long(c.channel, id);
    CH_write_long(c.channel, 0);
    CH_write_long(c.channel, 0);
    q.flush();
    return c.status();
  };
  auto found = [&] {
    std::vector<std::string> rows;
    EXPECT_EQ(q.query({"SHAPE"}, "CITIES"), 0) << q.error();
    EXPECT_EQ(q.window(2, 0, 0, 0, 0, nullptr, 1), 0) << q.error();
    if (q.execute() != 0) return rows;
    rows = q.fetch_all(100000).rows;
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  ASSERT_EQ(in_state(created.state_id), 0);
  EXPECT_EQ(found(), (std::vector<std::string>{" shape 1 1", " shape 32 1"})) << "the state's version of feature 1";
  ASSERT_EQ(in_state(0), 0);
  EXPECT_EQ(found(), (std::vector<std::string>{" shape 1 1"})) << "the base version";
}

// The same query over every kind of channel: full buffers, a row out of band, a blob in pieces,
// a single row, an empty query; equal rows everywhere.
TEST_F(ServerStreams, AQueryFetchedWholeOverEachChannelKind) {
  const struct {
    const char* name;
    int32_t kind, channel_kind;
  } kinds[] = {{"socket native", TENDR_OWN_SOCKET_REPORTED, CH_SOCKET},
               {"socket XDR", TENDR_OWN_SOCKET_REPORTED, CH_XDR},
               {"shared memory", TENDR_SHARED_MEMORY, CH_SOCKET},
               {"coordinated memory, a server thread", TENDR_THREADED, CH_COORDINATED_MEMORY}};
  std::vector<std::string> first;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    StartupBlock b = block();
    b.kind = k.kind;
    b.channel_kind = k.channel_kind;
    Started s;
    Client own;
    std::unique_ptr<ThreadedServer> thread;
    if (k.kind == TENDR_THREADED) {
      thread = std::make_unique<ThreadedServer>(database, "gvb");
      ASSERT_EQ(b.write(thread->block_pipe()), 37);
      ASSERT_EQ(read_answer(thread->answer_pipe()).status, 0);
      RELEASE release{};
      int32_t blob = 0, pool = 0;
      ASSERT_TRUE(thread->client.first_exchange(&release, &blob, &pool));
    } else {
      serve(&s, &own, b);
    }
    if (HasFatalFailure()) return;
    Client& c = thread ? thread->client : own;
    StreamClient q{c};
    ASSERT_EQ(q.create(), 0);
    ASSERT_EQ(q.query({"GV_ROW_ID", "NAME", "BODY", "SHAPE"}, "CITIES", "pop < 400"), 0);
    ASSERT_EQ(q.window(2, 0, 0, 2000, 1000), 0);
    ASSERT_EQ(q.execute(), 0) << q.error();
    auto fetched = q.fetch_all(b.maxbufsize);
    EXPECT_EQ(fetched.failure, 0);
    // How full each buffer goes depends on whether the next request already waits (the hurry
    // rule), so only the count of buffers filled to the brim is certain.
    EXPECT_GE(fetched.buffers, 3) << "the rows span several buffers";
    EXPECT_EQ(fetched.blobs_sent, 1) << "the 150,000-byte body's rest through SendBlob";
    if (!thread) {  // the process entry counts what went out
      const SM_PINFO* entry = SM_pinfo_find(segment, s.pid);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->buffered_features_sent, 202);
      EXPECT_EQ(entry->features_read, 202);
      EXPECT_GE(entry->buffers_sent, fetched.buffers - 1) << "every buffer with rows";
      EXPECT_GT(entry->buffered_kbytes_sent, 60) << "the body's first piece travelled in a buffer";
    }
    ASSERT_EQ(fetched.rows.size(), 202u) << "the points inside the window, the blob row and the wide row";
    EXPECT_NE(std::find_if(fetched.rows.begin(), fetched.rows.end(),
                           [](const std::string& r) { return r.find("blob 150000/") != std::string::npos; }),
              fetched.rows.end());
    std::sort(fetched.rows.begin(), fetched.rows.end());
    if (first.empty()) first = fetched.rows;
    EXPECT_EQ(fetched.rows, first) << "equal rows over every kind";

    // A smaller buffer: the wide row goes out of band.
    c.send(CH_CMD_SetStreamSpec);
    for (int32_t w : {1000, 3000, 0, 0, 0, 0, 0, 0, 0, 0}) CH_write_long(c.channel, w);
    CH_flush(c.channel);
    ASSERT_EQ(c.status(), 0);
    StreamClient small{c};
    ASSERT_EQ(small.create(), 0);
    ASSERT_EQ(small.query({"GV_ROW_ID", "NOTE"}, "CITIES", "gv_row_id in (1, 1001, 2)"), 0);
    ASSERT_EQ(small.execute(), 0);
    auto wide = small.fetch_all(3000);
    EXPECT_EQ(wide.failure, 0);
    EXPECT_EQ(wide.out_of_band, 1);
    std::sort(wide.rows.begin(), wide.rows.end());
    EXPECT_EQ(wide.rows, (std::vector<std::string>{" 1 -", " 1001 3500:wwwwwwww", " 2 -"}));

    // FetchRow: a missing id -22; an existing one as a row out of band.
    for (int32_t fid : {4242, 7}) {
      small.request(CH_CMD_FetchRow);
      CH_write_string(c.channel, "CITIES");
      CH_write_long(c.channel, fid);
      CH_write_short(c.channel, 2);
      CH_write_dynamic_string(c.channel, "NAME");
      CH_write_dynamic_string(c.channel, "POP");
      small.flush();
      const int32_t status = c.status();
      if (fid == 4242) {
        EXPECT_EQ(status, -22);
        continue;
      }
      ASSERT_EQ(status, 0);
      ASSERT_TRUE(small.read_columns());
      EXPECT_EQ(small.out_of_band_text(2), " 2:c7 6");
    }
    // An empty query: the first buffer is empty and last.
    ASSERT_EQ(small.query({"NAME"}, "CITIES", "pop < -5"), 0);
    ASSERT_EQ(small.execute(), 0);
    auto none = small.fetch_all(3000);
    EXPECT_TRUE(none.first_empty_last);
    EXPECT_TRUE(none.rows.empty());
    c.send(CH_CMD_Shutdown);
    EXPECT_EQ(thread ? thread->join() : Children::get().wait(s.pid), 0);
  }
}

// A relation filter carries its compiled text: the longest a compiler makes (255 characters)
// finds what the shortest text of the same relation finds, over either layout; a text longer
// than any compiler makes (as a writer of the caller's text would send) is refused with -217,
// never as a broken channel, and the stream keeps its filter and serves on.
TEST_F(ServerStreams, ARelationFiltersCompiledTextOfAnyLengthIsServedOverEitherLayout) {
  // 16 INTERSECTS and 8 T******** (which implies it), joined by or: 255 characters compiled.
  std::string longest;
  for (int i = 0; i < 24; ++i) longest += std::string(i ? "  or  " : "   ") + (i % 3 == 2 ? "t********" : "intersects");
  longest += std::string(300, ' ');
  char shortest[GM_COMPILED_RELATION_SIZE] = {}, compiled[GM_COMPILED_RELATION_SIZE] = {};
  ASSERT_EQ(GmCompareCompile("intersects", shortest), 0);
  ASSERT_EQ(GmCompareCompile(longest.c_str(), compiled), 0);
  ASSERT_EQ(std::strlen(compiled), 255u) << compiled;
  const std::string uncompiled = std::string(256, ' ') + "intersects";
  for (const int32_t kind : {CH_SOCKET, CH_XDR}) {
    SCOPED_TRACE(kind == CH_XDR ? "XDR" : "native");
    StartupBlock b = block();
    b.kind = TENDR_OWN_SOCKET_REPORTED;
    b.channel_kind = kind;
    Started s;
    Client c;
    StreamClient q{c};
    ASSERT_NO_FATAL_FAILURE(serve_with_stream(&s, &q, b));
    ASSERT_EQ(q.query({"GV_ROW_ID", "SHAPE"}, "CITIES"), 0) << q.error();  // the shape's reference for the window
    auto rows = [&](const char* relation) {
      std::vector<std::string> found;
      const int32_t status = q.window(2, 0, 0, 600, 400, nullptr, 0, "GVB.CITIES", SM_CBM, relation);
      if (status != 0) return std::vector<std::string>{"status " + std::to_string(status)};
      if (q.execute() == 0) found = q.fetch_all(100000).rows;
      std::sort(found.begin(), found.end());
      return found;
    };
    const auto by_short = rows(shortest);
    ASSERT_FALSE(by_short.empty());
    ASSERT_EQ(by_short[0].rfind("status", 0), std::string::npos) << by_short[0];
    EXPECT_LT(by_short.size(), static_cast<size_t>(kPoints)) << "the filter holds rows back";
    EXPECT_EQ(rows(compiled), by_short);
    EXPECT_EQ(q.window(2, 0, 0, 600, 400, nullptr, 0, "GVB.CITIES", SM_CBM, uncompiled.c_str()),
              GVS_RELATION_NOT_COMPILED);
    ASSERT_EQ(q.execute(), 0) << q.error();
    auto kept = q.fetch_all(100000).rows;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, by_short) << "the refused filter left the stream's own";
    c.send(CH_CMD_Shutdown);
    EXPECT_EQ(Children::get().wait(s.pid), 0);
  }
}

// What a client cannot take, or asks of a stream the server does not hold, is answered in the
// form the client reads, with a status of its own, and the connection stays in step: a string
// longer than XDR's bound fails the fill and FetchRow with -41 (over the native layout it
// travels); SendBlob ends its segments with -107; GetstreamError answers a whole record of -107.
TEST_F(ServerStreams, WhatAClientCannotTakeIsAnsweredInTheFormItReads) {
  sql("UPDATE gvb.cities SET note = repeat('n', 5000) WHERE gv_row_id = 2");
  const struct {
    const char* name;
    int32_t channel_kind;
    int32_t fetched;
  } kinds[] = {{"socket native", CH_SOCKET, 0}, {"socket XDR", CH_XDR, -41}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    StartupBlock b = block();
    b.kind = TENDR_OWN_SOCKET_REPORTED;
    b.channel_kind = k.channel_kind;
    Started s;
    Client c;
    serve(&s, &c, b);
    if (HasFatalFailure()) return;
    const timeval limit{5, 0};  // a client out of step fails its read instead of waiting
    ASSERT_EQ(setsockopt(c.socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    StreamClient q{c};
    ASSERT_EQ(q.create(), 0);
    ASSERT_EQ(q.query({"GV_ROW_ID", "NOTE"}, "CITIES", "gv_row_id in (1, 2, 3)"), 0);
    ASSERT_EQ(q.execute(), 0);
    const auto fetched = q.fetch_all(b.maxbufsize);
    EXPECT_EQ(fetched.failure, k.fetched);
    if (k.fetched == 0) {
      EXPECT_NE(std::find(fetched.rows.begin(), fetched.rows.end(), " 2 5000:nnnnnnnn"), fetched.rows.end());
    }

    // The row by its id, which goes out of band after the answer.
    q.request(CH_CMD_FetchRow);
    CH_write_string(c.channel, "CITIES");
    CH_write_long(c.channel, 2);
    CH_write_short(c.channel, 1);
    CH_write_dynamic_string(c.channel, "NOTE");
    q.flush();
    const int32_t by_id = c.status();
    EXPECT_EQ(by_id, k.fetched);
    if (by_id == 0) {
      ASSERT_TRUE(q.read_columns());
      EXPECT_EQ(q.out_of_band_text(1), " 5000:nnnnnnnn");
    }

    StreamClient ghost{c};
    ghost.id = 999;
    ghost.request(CH_CMD_SendBlob);
    CH_write_short(c.channel, 1);
    ghost.flush();
    sb_blob blob{};
    EXPECT_EQ(GVS_read_direct_blob(c.channel, 0, 0, -1, &blob), -107);
    EXPECT_EQ(blob.length, 0);
    std::free(blob.data);
    EXPECT_EQ(ghost.error(), "-107 0  ");

    // Still in step: the stream answers a query of its rows.
    ASSERT_EQ(q.query({"GV_ROW_ID"}, "CITIES", "gv_row_id in (1, 2)"), 0);
    ASSERT_EQ(q.execute(), 0);
    EXPECT_EQ(q.fetch_all(b.maxbufsize).rows.size(), 2u);
    c.send(CH_CMD_Shutdown);
    EXPECT_EQ(Children::get().wait(s.pid), 0);
  }
}

TEST_F(ServerStreams, StatisticsOverAQuery) {
  Started s;
  Client c;
  StreamClient q{c};
  ASSERT_NO_FATAL_FAILURE(serve_with_stream(&s, &q, block()));
  std::string where = "pop >= 0 and pop < 60";
  char* columns[] = {const_cast<char*>("NAME")};
  char* tables[] = {const_cast<char*>("CITIES")};
  GV_SQL_CONSTRUCT construct{1, tables, where.data()};
  GV_QUERYINFO info = one_column_query(columns, &construct);
  q.request(CH_CMD_StreamCalcLayerEnvelope);
  CH_write_query_info(c.channel, &info);
  q.flush();
  ASSERT_EQ(c.status(), 0) << q.error();
  double e[6] = {};
  for (double& v : e) ASSERT_EQ(CH_read_lfloat(c.channel, &v), 0);
  EXPECT_EQ((std::vector<double>{e[0], e[1], e[2], e[3]}), (std::vector<double>{50, 50, 2950, 150}));
  q.request(CH_CMD_StreamCalcLayerStats);
  CH_write_query_info(c.channel, &info);
  q.flush();
  ASSERT_EQ(c.status(), 0);
  LAYER_STATS stats{};
  ASSERT_EQ(CH_read_gv_layer_stats(c.channel, &stats), 0);
  EXPECT_EQ(stats.total_features, 60);
  // Attribute statistics with the distinct values: all of them, or cut at the number asked for.
  where = "pop < 5";
  construct.where_clause = where.data();
  const struct {
    int32_t asked, status, listed;
  } attribute_cases[] = {{0, 0, 7}, {3, -1003, 3}};
  for (const auto& k : attribute_cases) {
    q.request(CH_CMD_StreamCalcAttributeStats);
    CH_write_dynamic_string(c.channel, "POP");
    CH_write_long(c.channel, 0x3f);
    CH_write_query_info(c.channel, &info);
    CH_write_long(c.channel, k.asked);
    q.flush();
    ASSERT_EQ(c.status(), k.status) << q.error();
    double values[4] = {};
    for (double& v : values) ASSERT_EQ(CH_read_lfloat(c.channel, &v), 0);
    EXPECT_EQ((std::vector<double>{values[0], values[1], values[2]}), (std::vector<double>{-2, 1, 4}));
    int32_t rows = 0, listed = 0, type = 0;
    ASSERT_EQ(CH_read_long(c.channel, &rows), 0);
    EXPECT_EQ(rows, 7);
    ASSERT_EQ(CH_read_long(c.channel, &listed), 0);
    ASSERT_EQ(CH_read_long(c.channel, &type), 0);
    EXPECT_EQ(listed, k.listed);
    EXPECT_EQ(type, 2) << "integer values";
    std::vector<int32_t> distinct;
    for (int i = 0; i < listed; ++i) {
      int32_t count = 0, value = 0;
      ASSERT_EQ(CH_read_long(c.channel, &count), 0);
      ASSERT_EQ(CH_read_long(c.channel, &value), 0);
      EXPECT_EQ(count, 1);
      distinct.push_back(value);
    }
    const std::vector<int32_t> all = {-2, -1, 0, 1, 2, 3, 4};
    EXPECT_EQ(distinct, std::vector<int32_t>(all.begin(), all.begin() + listed)) << "ascending, cut at the number asked";
  }
  char* rivers[] = {const_cast<char*>("NO_SUCH_TABLE")};
  construct.tables = rivers;
  construct.where_clause = nullptr;
  q.request(CH_CMD_StreamCalcLayerStats);
  CH_write_query_info(c.channel, &info);
  q.flush();
  EXPECT_EQ(c.status(), -20) << "no layer among the tables";
}

TEST_F(ServerStreams, AClientThatVanishesMidFetchRollsBackAndEndsTheServer) {
  Started s;
  Client c;
  StartupBlock b = block();
  b.maxbufsize = 8000;
  b.minbufsize = 2000;
  serve(&s, &c, b);
  if (HasFatalFailure()) return;
  c.send(CH_CMD_BeginTransaction);
  ASSERT_EQ(c.status(), 0);
  StreamClient q{c};
  ASSERT_EQ(q.create(), 0);
  ASSERT_EQ(q.prepare("DELETE FROM gvb.cities WHERE pop < 100"), 0);
  EXPECT_TRUE(q.columns.empty());
  q.request(CH_CMD_ExecuteSql);
  q.flush();
  ASSERT_EQ(c.status(), 0);
  ASSERT_EQ(q.query({"NAME", "SHAPE"}, "CITIES"), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.cities"), std::to_string(kPoints + 2))
      << "the query's look-ups left the user's transaction open";
  ASSERT_EQ(q.execute(), 0);
  q.request(CH_CMD_NextBuffer);
  q.flush();
  c.close();  // gone with the first buffer on its way
  EXPECT_EQ(Children::get().wait(s.pid), 0);
  EXPECT_NE(SM_pinfo_find(segment, s.pid), nullptr) << "left to the parent";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.cities"), std::to_string(kPoints + 2)) << "the delete was rolled back";
}


// A log file made beside the server selects the rows of a query; the statistics of a query
// with spatial filters whose results are wanted count only the rows the filters pass.
TEST_F(ServerStreams, QueriesThroughALogFileAndStatisticsOfFilteredRows) {
  if (DB_log_system_tables_exist(instance) != 0) { ASSERT_EQ(DB_log_system_tables_create(instance), 0); }
  ASSERT_EQ(DB_log_init(instance), 0);
  LOGFILE log{};
  std::snprintf(log.logfile_name, sizeof log.logfile_name, "CITY_PICK");
  std::snprintf(log.target_table, sizeof log.target_table, "CITIES");
  log.flags = DB_LOG_PERSISTENT | DB_LOG_TARGET_TABLE;
  log.logfile_registration_id = 1;
  log.registration.registration_id = 1;
  std::snprintf(log.registration.rowid_column, sizeof log.registration.rowid_column, "GV_ROW_ID");
  int descriptor = -1;
  ASSERT_EQ(DB_log_open(instance, &log, 3, &descriptor), 0) << DB_instance_get_xerr(instance).message;
  const int ids[] = {3, 5, 7, 1000};
  ASSERT_EQ(DB_log_add_id_list(instance, descriptor, ids, 4), 0);
  ASSERT_EQ(DB_log_close(instance, descriptor), 0);
  ASSERT_EQ(DB_trans_updt_commit(instance), 0);
  DB_log_end(instance);

  Started s;
  Client c;
  StreamClient q{c};
  ASSERT_NO_FATAL_FAILURE(serve_with_stream(&s, &q, block()));
  q.request(CH_CMD_QueryLogfile);
  CH_write_dynamic_string(c.channel, "CITY_PICK");
  CH_write_short(c.channel, 2);
  CH_write_dynamic_string(c.channel, "GV_ROW_ID");
  CH_write_dynamic_string(c.channel, "POP");
  std::string table = "CITIES", where = "pop < 5";
  char* tables[] = {table.data()};
  GV_SQL_CONSTRUCT construct{1, tables, where.data()};
  CH_write_construct(c.channel, &construct);
  q.flush();
  ASSERT_EQ(c.status(), 0) << q.error();
  ASSERT_TRUE(q.read_columns());
  ASSERT_EQ(q.execute(), 0) << q.error();
  auto rows = q.fetch_all(100000).rows;
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{" 1000 -1", " 3 2", " 5 4"})) << "the log file's rows the clause keeps";

  char* columns[] = {const_cast<char*>("NAME")};
  GV_QUERYINFO info = one_column_query(columns, &construct);
  info.logfile = const_cast<char*>("CITY_PICK");
  q.request(CH_CMD_QueryWithInfo);
  CH_write_query_info(c.channel, &info);
  q.flush();
  ASSERT_EQ(c.status(), 0) << q.error();
  ASSERT_TRUE(q.read_columns());
  ASSERT_EQ(q.execute(), 0) << q.error();
  EXPECT_EQ(q.fetch_all(100000).rows.size(), 3u);

  // Statistics: the rows of the clause; with a window whose results are wanted, only the rows
  // inside it (through a temporary log file of the query's ids).
  info.logfile = nullptr;
  where = "pop < 100";
  construct.where_clause = where.data();
  const struct {
    const char* name;
    bool window;
    int32_t features;
  } cases[] = {{"without filters", false, 102}, {"with a window", true, 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.window) {
      ASSERT_EQ(q.query({"NAME", "SHAPE"}, "CITIES"), 0);
      ASSERT_EQ(q.window(2, 0, 0, 140, 140), 0);
    }
    q.request(CH_CMD_StreamCalcLayerStats);
    CH_write_query_info(c.channel, &info);
    q.flush();
    ASSERT_EQ(c.status(), 0) << q.error();
    LAYER_STATS stats{};
    ASSERT_EQ(CH_read_gv_layer_stats(c.channel, &stats), 0);
    EXPECT_EQ(stats.total_features, k.features);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_logfiles"), "1") << "the temporary log file is gone";
}

}  // namespace
