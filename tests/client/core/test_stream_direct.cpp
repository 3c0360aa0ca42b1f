// Streams over a direct connection to a real server thread on the private cluster: the pool and
// the stream specification, query descriptions, table names split by the server's rules, layer
// queries with each search method (the client's shape table as the oracle), bound and getter
// fetches with NULLs, shapes and blobs, projection to an output reference, single rows, and the
// states a stream goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>
#include <string>
#include <vector>


#include "client/core/direct_fixture.h"
#include "client/core/stream_fixture.h"
#include "client/core/utm_reference.h"
#include "core/clnt_stream.h"
#include "client/core/stream_handle.h"
#include "client/core/cities_filter.h"

namespace {

using namespace stream_test;

struct Shape {
  GV_SHAPE* s = nullptr;
  explicit Shape(const GV_COORDREF* ref = nullptr) { EXPECT_EQ(GV_shape_create(ref, &s), 0); }
  ~Shape() { GV_shape_free(s); }
  operator GV_SHAPE*() const { return s; }
  GV_SHAPE* operator->() const { return s; }
};

struct Ref {
  GV_COORDREF* r = nullptr;
  Ref(double fx, double fy, double units, int32_t id) {
    EXPECT_EQ(GV_coordref_create(&r), 0);
    EXPECT_EQ(GV_coordref_set_xy(r, fx, fy, units), 0);
    EXPECT_EQ(GV_coordref_set_by_id(r, id), 0);
  }
  ~Ref() { GV_coordref_free(r); }
  operator GV_COORDREF*() const { return r; }
};

using geomtest::utm;

class StreamDirect : public client_test::DirectInstance {
 protected:
  GV_CONNECTION* c = nullptr;

  void SetUp() override {
    DirectInstance::SetUp();
    if (HasFatalFailure()) return;
    make_cities(instance, svrsys_test::upper(database), [&](const std::string& text) { sql(text); });
    if (HasFatalFailure()) return;
    GV_ERROR error;
    ASSERT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(), &error,
                                   &c),
              0)
        << error.error_text << " " << error.dbms_text;
  }
  void TearDown() override {
    if (c) GV_connection_free(c);
    DirectInstance::TearDown();
  }

  void set_pool(int32_t pool, int32_t buffer = 0) {
    GV_STREAM_SPEC spec{};
    ASSERT_EQ(GV_connection_get_stream_spec(c, &spec), 0);
    spec.stream_pool_size = pool;
    if (buffer) spec.max_buffer_size = buffer, spec.min_buffer_size = buffer / 2;
    ASSERT_EQ(GV_connection_set_stream_spec(c, &spec), 0);
  }

  // A layer query over GVB.CITIES of the given columns.
  int query(GV_STREAM* s, std::vector<const char*> columns, const char* where = nullptr) {
    char table[] = "GVB.CITIES";
    char* tables[] = {table};
    std::string w = where ? where : "";
    GV_SQL_CONSTRUCT construct{1, tables, where ? w.data() : nullptr};
    return GV_stream_query(s, static_cast<int16_t>(columns.size()), columns.data(), &construct);
  }

  // The ids of every row a stream fetches (its first column an integer id).
  std::vector<int32_t> ids_of(GV_STREAM* s) {
    std::vector<int32_t> ids;
    EXPECT_EQ(GV_stream_execute(s), 0);
    int rc = 0;
    while ((rc = GV_stream_fetch(s)) == 0) {
      int32_t id = 0;
      EXPECT_EQ(GV_stream_get_integer(s, 1, &id), 0);
      ids.push_back(id);
    }
    EXPECT_EQ(rc, -4);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

};

TEST_F(StreamDirect, PooledStreamsComeBackWithoutARequestAndANewSpecificationDropsThem) {
  set_pool(2);
  GV_STREAM *a = nullptr, *b = nullptr, *d = nullptr;
  ASSERT_EQ(GV_stream_create(c, &a), 0);
  ASSERT_EQ(GV_stream_create(c, &b), 0);
  ASSERT_EQ(GV_stream_create(c, &d), 0);
  const int32_t b_id = b->id;
  EXPECT_EQ(GV_stream_free(d), 0) << "a third live stream is deleted";
  EXPECT_EQ(GV_stream_free(b), 0) << "the second stays in the pool";
  EXPECT_EQ(GVS_stream_ok(b), -107);
  int32_t busy = 0;
  EXPECT_EQ(GV_stream_in_progress(b, &busy), -107) << "a pooled stream refuses every call";
  GV_STREAM* again = nullptr;
  ASSERT_EQ(GV_stream_create(c, &again), 0);
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->id, b_id) << "the server's stream itself: no CreateStream";
  ASSERT_EQ(query(again, {"GV_ROW_ID"}, "GV_ROW_ID < 4"), 0);
  EXPECT_EQ(ids_of(again), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(GV_stream_free(again), 0);

  // A changed specification: the pooled stream goes at once, the live one at its free.
  set_pool(2, 64000);
  GV_STREAM* fresh = nullptr;
  ASSERT_EQ(GV_stream_create(c, &fresh), 0);
  EXPECT_GT(fresh->id, b_id) << "no stream of the old sizes is used again";
  EXPECT_EQ(fresh->buffer->block_size, 64000);
  EXPECT_EQ(GV_stream_free(a), 0);
  GV_STREAM* next = nullptr;
  ASSERT_EQ(GV_stream_create(c, &next), 0);
  EXPECT_GT(next->id, fresh->id) << "the stream in use at the change was deleted when freed";
  EXPECT_EQ(GV_stream_free(next), 0);
  EXPECT_EQ(GV_stream_free(fresh), 0);

  GV_STREAM_SPEC spec{};
  EXPECT_EQ(GV_connection_set_stream_spec(c, nullptr), -65);
  EXPECT_EQ(GV_connection_get_stream_spec(c, nullptr), -65);
  ASSERT_EQ(GV_connection_get_stream_spec(c, &spec), 0);
  EXPECT_EQ(spec.max_buffer_size, 64000);
  EXPECT_EQ(spec.stream_pool_size, 2);
}

TEST_F(StreamDirect, QueryDescriptionsKeepTheirFieldsAndRunWhole) {
  GV_QUERYINFO* q = nullptr;
  ASSERT_EQ(GV_queryinfo_create(&q), 0);
  int32_t type = 0;
  ASSERT_EQ(GV_queryinfo_get_query_type(q, &type), 0);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(GVS_query_info_is_prepared(q), 0);
  ASSERT_EQ(GV_queryinfo_set_where_clause(q, "GV_ROW_ID BETWEEN 5 AND 7"), 0);
  int32_t count = -1;
  char** names = nullptr;
  ASSERT_EQ(GV_queryinfo_get_tables(q, &count, &names), 0);
  ASSERT_EQ(count, 1) << "a where clause alone makes a one-table construct";
  EXPECT_STREQ(names[0], "");
  GV_queryinfo_free_tables(names);
  const char* tables[] = {"GVB.CITIES"};
  const char* aliases[] = {"c"};
  ASSERT_EQ(GV_queryinfo_set_tables(q, 1, tables, aliases), 0);
  char text[300];
  ASSERT_EQ(GV_queryinfo_get_where_clause(q, text), 0);
  EXPECT_STREQ(text, "GV_ROW_ID BETWEEN 5 AND 7") << "the tables keep the where clause";
  ASSERT_EQ(GV_queryinfo_get_tables(q, &count, &names), 0);
  EXPECT_STREQ(names[0], "GVB.CITIES c");
  GV_queryinfo_free_tables(names);
  ASSERT_EQ(GV_queryinfo_set_tables(q, 1, tables, nullptr), 0);
  const char* columns[] = {"GV_ROW_ID", "NAME"};
  ASSERT_EQ(GV_queryinfo_set_columns(q, 2, columns), 0);
  EXPECT_EQ(GVS_query_info_is_prepared(q), 1);
  ASSERT_EQ(GV_queryinfo_set_by_clause(q, "ORDER BY GV_ROW_ID DESC"), 0);
  ASSERT_EQ(GV_queryinfo_get_by_clause(q, text), 0);
  EXPECT_STREQ(text, " ORDER BY GV_ROW_ID DESC");

  // Refusals change nothing.
  const std::string long_column(260, 'x');
  const char* too_long[] = {long_column.c_str()};
  const char* empty[] = {""};
  const char* none[] = {nullptr};
  struct Case {
    int got, want;
  } cases[] = {
      {GV_queryinfo_set_columns(q, 1, too_long), -66},  // longer than its 260-byte slot
      {GV_queryinfo_set_columns(q, 1, empty), -66},
      {GV_queryinfo_set_columns(q, 1, none), -65},
      {GV_queryinfo_set_tables(q, 0, tables, nullptr), -66},
      {GV_queryinfo_set_tables(q, 1, empty, nullptr), -66},
      {GV_queryinfo_set_query_type(q, 6), -213},
      {GV_queryinfo_set_entity_type(q, 0x20), -29},
      {GV_queryinfo_get_logfile(q, nullptr), -65},
      {GVS_query_info_ok(nullptr), -259},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want);
  ASSERT_EQ(GV_queryinfo_get_columns(q, &count, &names), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[1], "NAME");
  GV_queryinfo_free_columns(names);
  ASSERT_EQ(GV_queryinfo_get_where_clause(q, text), 0);
  EXPECT_STREQ(text, "GV_ROW_ID BETWEEN 5 AND 7") << "a refused table list keeps the where clause";

  GV_QUERYINFO* copy = nullptr;
  ASSERT_EQ(GV_queryinfo_create(&copy), 0);
  ASSERT_EQ(GV_queryinfo_duplicate(q, copy), 0);
  ASSERT_EQ(GV_queryinfo_get_by_clause(copy, text), 0);
  EXPECT_STREQ(text, "  ORDER BY GV_ROW_ID DESC") << "the setter adds its blank again";

  // The description runs whole: columns, aliased table, where clause and by-clause.
  Stream s(c);
  ASSERT_EQ(GV_stream_query_with_info(s, copy), 0);
  int16_t n = 0;
  ASSERT_EQ(GV_stream_num_result_columns(s, &n), 0);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(GV_stream_execute(s), 0);
  std::vector<std::string> rows;
  while (GV_stream_fetch(s) == 0) {
    int32_t id = 0;
    char name[32];
    ASSERT_EQ(GV_stream_get_integer(s, 1, &id), 0);
    ASSERT_EQ(GV_stream_get_string(s, 2, name), 0);
    rows.push_back(std::to_string(id) + name);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"7c7", "6c6", "5c5"}));
  GV_QUERYINFO* bare = nullptr;
  ASSERT_EQ(GV_queryinfo_create(&bare), 0);
  EXPECT_EQ(GV_stream_close(s, 1), 0);
  EXPECT_EQ(GV_stream_query_with_info(s, bare), -260) << "no columns, no tables";
  GV_queryinfo_free(bare);
  GV_queryinfo_free(copy);
  GV_queryinfo_free(q);
}

TEST_F(StreamDirect, TableNamesSplitByTheServersNamingRules) {
  char database_part[64], owner[64], table[256];
  struct Case {
    std::string name;
    int status;
    std::string database, owner, table;
  } cases[] = {
      {"DB.JOE.PARCELS", 0, "DB", "JOE", "PARCELS"},
      {"JOE.PARCELS", 0, "", "JOE", "PARCELS"},
      {"PARCELS", 0, "", "", "PARCELS"},
      {"DB." + std::string(32, 'o') + ".T", -66, "", "", ""},
      {std::string(40, 'o') + ".T", -66, "", "", ""},  // an owner longer than its field, on every branch
      {std::string(31, 'o') + ".T", 0, "", std::string(31, 'o'), "T"},
      {"JOE." + std::string(160, 't'), -66, "", "", ""},
      {std::string(227, 'n'), -66, "", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::strcpy(owner, "left over");
    EXPECT_EQ(GVS_parse_table_name(c, k.name.c_str(), database_part, owner, table), k.status);
    EXPECT_EQ(database_part, k.database);
    EXPECT_EQ(owner, k.owner);
    EXPECT_EQ(table, k.table);
  }
  EXPECT_EQ(GVS_parse_table_name(c, nullptr, database_part, owner, table), -65);
}

TEST_F(StreamDirect, ShapesAreCheckedAgainstALayersShapeTypes) {
  Ref geo(kFalseX, kFalseY, kUnits, 4326);
  Shape point(geo), multiline(geo), z_line(geo);
  const GV_POINT p{10.1, 50.1};
  ASSERT_EQ(GV_shape_generate_point(1, &p, nullptr, nullptr, point), 0);
  const GV_POINT line[4] = {{10.1, 50.1}, {10.2, 50.1}, {10.1, 50.15}, {10.2, 50.15}};
  const int32_t parts[2] = {0, 2};
  ASSERT_EQ(GV_shape_generate_simple_line(4, 2, parts, line, nullptr, nullptr, multiline), 0);
  const double z[2] = {1, 2};
  ASSERT_EQ(GV_shape_generate_line(2, 1, nullptr, line, z, nullptr, z_line), 0);
  struct Case {
    GV_SHAPE* shape;
    int32_t flags;
    int status;
  } cases[] = {
      {point, 2, 0},
      {point, 4, -35},
      {multiline, 4 | 0x40000, 0},  // lines and multi-part shapes take a multi-simple-line
      {multiline, 8, -35},
      {z_line, 4, -35},
      {z_line, 4 | 0x10000, 0},
      {point, 0x800000 | 2, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(GVS_verify_allowable_features(c, k.shape, k.flags), k.status) << k.flags;
  point->entity = 3;
  EXPECT_EQ(GVS_verify_allowable_features(c, point, 0x1f), -29);
  const GV_ENVELOPE flat{1, 1, 1, 2}, inside_out{2, 1, 1, 2};
  EXPECT_EQ(GVS_verify_envelope(&flat), 0);
  EXPECT_EQ(GVS_verify_envelope(&inside_out), -58);
  EXPECT_EQ(GVS_verify_envelope(nullptr), -65);
}

// Every search method the streams accept, against the client's shape table over the same points.
TEST_F(StreamDirect, LayerQueriesWithEachSearchMethodFindWhatTheShapeTableFinds) {
  Ref geo(kFalseX, kFalseY, kUnits, 4326);
  GV_STABLE* table = nullptr;
  const GV_ENVELOPE extent{9, 49, 12, 52};
  ASSERT_EQ(GV_stable_create(&extent, geo, &table), 0);
  for (int id = 1; id <= kPoints; ++id) {
    Shape p(geo);
    const GV_POINT at{lon_of(id), lat_of(id)};
    ASSERT_EQ(GV_shape_generate_point(1, &at, nullptr, nullptr, p), 0);
    ASSERT_EQ(GV_stable_add_shape(table, p, id, 0), 0);
  }
  Shape window(geo);
  const GV_ENVELOPE box{10.031, 50.021, 10.089, 50.069};
  ASSERT_EQ(GV_shape_generate_rectangle(&box, window), 0);
  Shape point(geo);
  const GV_POINT at{lon_of(35), lat_of(35)};
  ASSERT_EQ(GV_shape_generate_point(1, &at, nullptr, nullptr, point), 0);

  Stream s(c);
  for (int32_t method : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16}) {
    for (GV_SHAPE* filter_shape : {static_cast<GV_SHAPE*>(window), static_cast<GV_SHAPE*>(point)}) {
      SCOPED_TRACE("method " + std::to_string(method) + (filter_shape == point ? " point" : " window"));
      GV_SEARCH_FILTER f = cities_filter(filter_shape, method);
      char relation[] = "T********";
      if (method == SM_CBM) f.relation_text = relation;
      std::set<int32_t> expected;
      ASSERT_EQ(GV_stable_search(table, 1, &f,
                                 [](void* v, GV_SHAPE*, int32_t id, int32_t, int16_t, int32_t*) {
                                   static_cast<std::set<int32_t>*>(v)->insert(id);
                                   return 1;
                                 },
                                 &expected),
                0);
      ASSERT_EQ(query(s, {"GV_ROW_ID", "SHAPE"}), 0);
      ASSERT_EQ(GV_stream_set_spatial_constraints(s, 1, 0, 1, &f), 0);
      const std::vector<int32_t> got = ids_of(s);
      EXPECT_EQ(got, std::vector<int32_t>(expected.begin(), expected.end()));
      ASSERT_EQ(GV_stream_close(s, 1), 0);
    }
  }
  GV_stable_free(table);

  // Masks: one word per filter and row.
  GV_SEARCH_FILTER two[2] = {cities_filter(window, SM_ENVP), cities_filter(point, SM_ENVP)};
  two[1].truth = 0;
  ASSERT_EQ(query(s, {"GV_ROW_ID"}, "GV_ROW_ID < 100"), 0);
  ASSERT_EQ(GV_stream_set_spatial_constraints(s, 1, 1, 2, two), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  int32_t masks[3] = {-7, -7, -7};
  EXPECT_EQ(GV_stream_get_spatial_masks(s, masks), 0);
  EXPECT_EQ(masks[2], -7) << "two filters, two words";
  ASSERT_EQ(GV_stream_close(s, 1), 0);

  // Refusals before anything is sent.
  GV_SEARCH_FILTER other = cities_filter(window, SM_ENVP);
  std::strcpy(other.column, "GEOM");
  GV_SEARCH_FILTER pair[2] = {cities_filter(window, SM_ENVP), other};
  GV_SEARCH_FILTER lower = cities_filter(window, SM_ENVP);
  std::strcpy(lower.table, "gvb.cities");
  GV_SEARCH_FILTER same_table[2] = {cities_filter(window, SM_ENVP), lower};
  GV_SEARCH_FILTER bad_relation = cities_filter(window, SM_CBM);
  char nonsense[] = "not a relation";
  bad_relation.relation_text = nonsense;
  GV_SEARCH_FILTER method14 = cities_filter(window, 14);
  EXPECT_EQ(GV_stream_set_spatial_constraints(s, 1, 0, 2, pair), -133);
  EXPECT_EQ(GV_stream_set_spatial_constraints(s, 1, 0, 1, &bad_relation), -217);
  EXPECT_EQ(GV_stream_set_spatial_constraints(s, 1, 0, 1, &method14), -30);
  EXPECT_EQ(GV_stream_set_spatial_constraints(s, 4, 0, 1, &method14), -66);
  ASSERT_EQ(query(s, {"GV_ROW_ID"}), 0);
  EXPECT_EQ(GV_stream_set_spatial_constraints(s, 1, 0, 2, same_table), 0) << "tables compared without case";
}

TEST_F(StreamDirect, BoundAndGetterFetchesCarryNullsShapesAndBlobsWholeAndInPieces) {
  set_pool(4, 64000);  // the big body does not fit a buffer
  Stream s(c);
  ASSERT_EQ(query(s, {"GV_ROW_ID", "NAME", "NOTE", "BODY", "SHAPE"}, "GV_ROW_ID IN (7, 1000, 1001)"), 0);
  Ref geo(kFalseX, kFalseY, kUnits, 4326);
  Shape bound_shape(geo);
  int32_t id = 0;
  int16_t id_ind = 0, shape_ind = 0;
  ASSERT_EQ(GV_stream_bind_output_column(s, 1, &id, &id_ind), 0);
  ASSERT_EQ(GV_stream_bind_output_column(s, 5, bound_shape.s, &shape_ind), 0);
  EXPECT_EQ(GV_stream_bind_output_column(s, 6, &id, &id_ind), -66);
  EXPECT_EQ(GV_stream_bind_output_column(s, 1, &id, nullptr), -65);
  ASSERT_EQ(GV_stream_execute(s), 0);
  int seen = 0;
  int rc = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    SCOPED_TRACE(id);
    ++seen;
    EXPECT_EQ(id_ind, 2);
    int32_t again = 0;
    EXPECT_EQ(GV_stream_get_integer(s, 1, &again), -32) << "a bound column has no getter";
    char name[32], note[64];
    ASSERT_EQ(GV_stream_get_string(s, 2, name), 0);
    double wrong = 0;
    EXPECT_EQ(GV_stream_get_double(s, 2, &wrong), -114);
    GV_BLOB body{};
    const int note_rc = GV_stream_get_string(s, 3, note);
    const int body_rc = GV_stream_get_blob(s, 4, &body);
    ASSERT_EQ(shape_ind, 2);
    GV_POINT p{};
    ASSERT_EQ(GV_shape_get_all_points(bound_shape, 0, nullptr, nullptr, &p, nullptr, nullptr), 0);
    if (id == 7) {
      EXPECT_STREQ(name, "c7");
      EXPECT_EQ(note_rc, -1004);
      EXPECT_EQ(body_rc, -1004);
      EXPECT_NEAR(p.x, lon_of(7), 1e-6);
      EXPECT_NEAR(p.y, lat_of(7), 1e-6);
      Shape got(geo);
      ASSERT_EQ(GV_stream_get_shape(s, 5, got), -32);
      continue;
    }
    const bool big = id == 1000;
    EXPECT_EQ(note_rc, big ? 0 : -1004);
    if (big) { EXPECT_STREQ(note, "a note"); }
    ASSERT_EQ(body_rc, 0);
    ASSERT_EQ(body.length, big ? kBigBlob : kSmallBlob);
    int wrong_bytes = 0;
    for (int i = 0; i < body.length; ++i) wrong_bytes += body.data[i] != body_byte(big, i + 1);
    EXPECT_EQ(wrong_bytes, 0);
    std::free(body.data);
    GV_BLOB twice{};
    EXPECT_EQ(GV_stream_get_blob(s, 4, &twice), -113) << "a blob is read once per row";
    EXPECT_NEAR(p.x, big ? 10.5 : 10.6, 1e-6);
  }
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(GV_stream_fetch(s), -113) << "the stream finished";
  int32_t value = 0;
  EXPECT_EQ(GV_stream_get_integer(s, 2, &value), -113);

  // A caller's block too small for a blob is refused, the stream still in step.
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  ASSERT_EQ(query(s, {"BODY", "GV_ROW_ID"}, "GV_ROW_ID = 1000"), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  std::vector<unsigned char> small(1000);
  GV_BLOB into{0, small.data(), 1000};
  EXPECT_EQ(GV_stream_get_blob(s, 1, &into), -41);
  EXPECT_EQ(GV_stream_get_integer(s, 2, &value), 0);
  EXPECT_EQ(value, 1000);
}

TEST_F(StreamDirect, ShapesComeInTheOutputReferenceWhenOneIsSet) {
  Ref metres(0, 0, 100, 32633);
  Stream s(c);
  EXPECT_EQ(GV_stream_set_output_coordref(s, nullptr, nullptr), -141);
  ASSERT_EQ(GV_stream_set_output_coordref(s, metres, nullptr), 0);
  ASSERT_EQ(query(s, {"SHAPE", "GV_ROW_ID"}, "GV_ROW_ID IN (1, 599)"), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  Shape got(metres);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(GV_stream_fetch(s), 0);
    int32_t id = 0;
    ASSERT_EQ(GV_stream_get_integer(s, 2, &id), 0);
    ASSERT_EQ(GV_stream_get_shape(s, 1, got), 0);
    GV_POINT p{};
    ASSERT_EQ(GV_shape_get_all_points(got, 0, nullptr, nullptr, &p, nullptr, nullptr), 0);
    const GV_POINT want = utm(lon_of(id), lat_of(id));
    EXPECT_NEAR(p.x, want.x, 0.02) << id;
    EXPECT_NEAR(p.y, want.y, 0.02) << id;
  }
  EXPECT_EQ(GV_stream_set_output_coordref(s, metres, nullptr), -52) << "set before the query runs";
}

TEST_F(StreamDirect, ARowFetchedByItsIdIsReadWithGetters) {
  Stream s(c);
  const char* columns[] = {"NAME", "POP", "SHAPE", "BODY"};
  ASSERT_EQ(GV_stream_fetch_row(s, "GVB.CITIES", 42, 4, columns), 0);
  char name[32];
  int32_t pop = 0;
  ASSERT_EQ(GV_stream_get_string(s, 1, name), 0);
  ASSERT_EQ(GV_stream_get_integer(s, 2, &pop), 0);
  EXPECT_STREQ(name, "c42");
  EXPECT_EQ(pop, 420);
  Ref geo(kFalseX, kFalseY, kUnits, 4326);
  Shape got(geo);
  ASSERT_EQ(GV_stream_get_shape(s, 3, got), 0);
  EXPECT_EQ(got->numofpts, 1);
  GV_BLOB body{};
  EXPECT_EQ(GV_stream_get_blob(s, 4, &body), -1004);
  int16_t ind = 0;
  EXPECT_EQ(GV_stream_bind_output_column(s, 1, name, &ind), -113) << "a single row has no bound columns";
  EXPECT_EQ(GV_stream_fetch_row(s, "GVB.CITIES", 43, 4, columns), -52);
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  const char* with_blob[] = {"BODY"};
  ASSERT_EQ(GV_stream_fetch_row(s, "GVB.CITIES", 1000, 1, with_blob), 0);
  ASSERT_EQ(GV_stream_get_blob(s, 1, &body), 0);
  EXPECT_EQ(body.length, kBigBlob);
  std::free(body.data);
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  EXPECT_EQ(GV_stream_fetch_row(s, "GVB.CITIES", 99999, 4, columns), -22);
  const struct {
    const char* table;
    int32_t id;
    int16_t count;
    int status;
  } refusals[] = {{"GVB.CITIES", 0, 1, -66}, {"GVB.CITIES", 1, 0, -66}, {"", 1, 1, -66}, {nullptr, 1, 1, -65}};
  for (const auto& k : refusals) EXPECT_EQ(GV_stream_fetch_row(s, k.table, k.id, k.count, columns), k.status);
}

TEST_F(StreamDirect, PreparedStatementsStatesAndTheRequestsAroundAQuery) {
  Stream s(c);
  EXPECT_EQ(GV_stream_execute(s), -113) << "an idle stream";
  int32_t busy = 1;
  ASSERT_EQ(GV_stream_in_progress(s, &busy), 0);
  EXPECT_EQ(busy, 0);
  ASSERT_EQ(GV_stream_prepare_sql(s, "SELECT MIN(POP) FROM GVB.CITIES WHERE POP > 5000"), 0);
  GV_COLUMN_DEF def{};
  ASSERT_EQ(GV_stream_describe_column(s, 1, &def), 0);
  EXPECT_EQ(def.column_type, GV_COLUMN_INTEGER);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_in_progress(s, &busy), 0);
  EXPECT_EQ(busy, 1);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  int32_t count = 0;
  ASSERT_EQ(GV_stream_get_integer(s, 1, &count), 0);
  EXPECT_EQ(count, 5010);
  EXPECT_EQ(GV_stream_fetch(s), -4);
  EXPECT_EQ(GV_stream_fetch(s), -113);
  EXPECT_EQ(GV_stream_prepare_sql(s, "SELECT 1"), -52) << "a statement is open";
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  ASSERT_EQ(GV_stream_prepare_sql(s, "UPDATE GVB.CITIES SET POP = POP WHERE GV_ROW_ID = 1"), 0);
  int16_t n = -1;
  EXPECT_EQ(GV_stream_num_result_columns(s, &n), -112);
  ASSERT_EQ(GV_stream_execute(s), 0);
  EXPECT_EQ(GV_stream_fetch(s), -112);
  ASSERT_EQ(GV_stream_close(s, 1), 0);

  // The state of a versioned read and a log file the server does not hold: both answered in step.
  EXPECT_EQ(GV_stream_set_state(s, -5, 0, 0), -181);
  EXPECT_EQ(GV_stream_set_state(s, 3, 3, 1), -185);
  const int state_rc = GV_stream_set_state(s, 3, 0, 0);
  EXPECT_NE(state_rc, -10);
  const char* columns[] = {"GV_ROW_ID"};
  char table[] = "GVB.CITIES";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  EXPECT_EQ(GV_stream_query_logfile(s, "", 1, columns, &construct), -66);
  const int log_rc = GV_stream_query_logfile(s, "GVB.NO_SUCH_LOG", 1, columns, &construct);
  EXPECT_LT(log_rc, 0);
  EXPECT_NE(log_rc, -10);
  ASSERT_EQ(query(s, {"GV_ROW_ID"}, "GV_ROW_ID = 3"), 0) << "the channel is in step";
  EXPECT_EQ(ids_of(s), (std::vector<int32_t>{3}));
}

}  // namespace

namespace {

// Writes refuse bad arguments before anything is sent, and the stream then writes a row that a
// query reads back.
TEST_F(StreamDirect, WritesCheckTheirArgumentsAndKeepTheChannelInStep) {
  Stream s(c);
  const char* columns[] = {"NAME", "POP"};
  const char* null_column[] = {nullptr};
  const std::string long_table(194, 't'), long_column(260, 'c');
  const char* too_long[] = {long_column.c_str()};
  int32_t row_id = 1;
  const int32_t ids[] = {1, 2};
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"insert without table", GV_stream_insert_table(s, nullptr, 2, columns), -65},
      {"insert, empty table", GV_stream_insert_table(s, "", 2, columns), -66},
      {"insert, table of 194", GV_stream_insert_table(s, long_table.c_str(), 2, columns), -66},
      {"insert, no columns", GV_stream_insert_table(s, "GVB.CITIES", 0, columns), -66},
      {"insert, a null column", GV_stream_insert_table(s, "GVB.CITIES", 1, null_column), -65},
      {"set row, id 0", GV_stream_set_row(s, "GVB.CITIES", 0, 2, columns), -66},
      {"set row, column of 260", GV_stream_set_row(s, "GVB.CITIES", 1, 1, too_long), -66},
      {"update row, no id variable", GV_stream_update_row(s, "GVB.CITIES", nullptr, 2, columns), -65},
      {"delete by ids, none", GV_stream_delete_by_id_list(s, "GVB.CITIES", nullptr, 2), -65},
      {"delete by ids, count 0", GV_stream_delete_by_id_list(s, "GVB.CITIES", ids, 0), -66},
      {"delete row, id 0", GV_stream_delete_row(s, "GVB.CITIES", 0), -66},
      {"write mode of an idle stream", GV_stream_set_write_mode(s, 1), -113},
      {"flush of an idle stream", GV_stream_flush_buffered_writes(s), -128},
      {"setter of an idle stream", GV_stream_set_integer(s, 1, &row_id), -113},
      {"last id of an idle stream", GV_stream_last_inserted_row_id(s, &row_id), -113},
      {"input binding of an idle stream", GV_stream_bind_input_column(s, 1, &row_id, nullptr), -113},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;

  // After the refusals the stream writes: a row inserted and then found by its values.
  ASSERT_EQ(GV_stream_insert_table(s, "GVB.CITIES", 2, columns), 0);
  const int32_t population = 4242;
  ASSERT_EQ(GV_stream_set_string(s, 1, "Written"), 0);
  ASSERT_EQ(GV_stream_set_integer(s, 2, &population), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_close(s, 0), 0);
  ASSERT_EQ(query(s, {"POP"}, "NAME = 'Written'"), 0) << "the channel is in step";
  int32_t read_back = 0;
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  ASSERT_EQ(GV_stream_get_integer(s, 1, &read_back), 0);
  EXPECT_EQ(read_back, population);
  EXPECT_EQ(GV_stream_fetch(s), -4);
}

}  // namespace

namespace {

// Stream calls take their connection's lock: on a connection bound to its thread another
// thread's stream calls are refused, and the owner's go on.
TEST_F(StreamDirect, StreamCallsTakeTheirConnectionsLock) {
  Stream s(c);
  ASSERT_EQ(GV_connection_set_concurrency(c, GV_CONCURRENCY_THREAD_BOUND), 0);
  int created = 0, queried = 0, freed = 0;
  std::thread other([&] {
    GV_STREAM* t = nullptr;
    created = GV_stream_create(c, &t);
    queried = GV_stream_prepare_sql(s, "SELECT 1");
    freed = GV_stream_free(s);
  });
  other.join();
  EXPECT_EQ(created, -110);
  EXPECT_EQ(queried, -110);
  EXPECT_EQ(freed, -110);
  ASSERT_EQ(query(s, {"GV_ROW_ID"}, "GV_ROW_ID = 2"), 0);
  EXPECT_EQ(ids_of(s), (std::vector<int32_t>{2}));
  ASSERT_EQ(GV_connection_set_concurrency(c, GV_CONCURRENCY_NONE), 0);
}

}  // namespace

namespace {

// A layer point of the test grid's reference, as a shape.
struct GridPoint : Shape {
  GridPoint(const Ref& geo, double lon, double lat) : Shape(geo) {
    const GV_POINT p{lon, lat};
    EXPECT_EQ(GV_shape_generate_point(1, &p, nullptr, nullptr, s), 0);
  }
};

// Buffered inserts read back equal: rows packed into the buffer over several transfers, a row
// too large for an empty buffer sent out of band after it, each row given its system row id;
// then updates by where clause and by id, a set row of a missing id, and deletes by id.
TEST_F(StreamDirect, WrittenRowsAreReadBackEqual) {
  set_pool(4, 64000);
  constexpr int kRows = 400, kOutOfBand = 137;
  Ref geo(kFalseX, kFalseY, kUnits, 4326);
  auto lon = [](int i) { return 11.0 + 0.001 * i; };
  auto body_of = [](int i) { return std::vector<unsigned char>(i == kOutOfBand ? kBigBlob : 10 + i % 50, 'a' + i % 26); };
  {
    Stream s(c);
    const char* columns[] = {"NAME", "POP", "BODY", "SHAPE"};
    ASSERT_EQ(GV_stream_insert_table(s, "GVB.CITIES", 4, columns), 0);
    ASSERT_EQ(GV_stream_set_write_mode(s, GV_WRITE_BUFFERED), 0);
    for (int i = 1; i <= kRows; ++i) {
      const std::string name = "w" + std::to_string(i);
      const int32_t pop = 3 * i;
      std::vector<unsigned char> bytes = body_of(i);
      const GV_BLOB body{static_cast<int32_t>(bytes.size()), bytes.data(), static_cast<int32_t>(bytes.size())};
      GridPoint at(geo, lon(i), 51.5);
      ASSERT_EQ(GV_stream_set_string(s, 1, name.c_str()), 0);
      ASSERT_EQ(GV_stream_set_integer(s, 2, &pop), 0);
      ASSERT_EQ(GV_stream_set_blob(s, 3, &body), 0);
      ASSERT_EQ(GV_stream_set_shape(s, 4, at), 0);
      ASSERT_EQ(GV_stream_execute(s), 0) << i;
    }
  }  // freeing the stream sends the rows still buffered

  struct Row {
    int32_t id, pop;
    std::string name;
    std::vector<unsigned char> body;
    double lon;
  };
  auto read_written = [&](const char* where) {
    std::vector<Row> rows;
    Stream s(c);
    EXPECT_EQ(query(s, {"GV_ROW_ID", "NAME", "POP", "BODY", "SHAPE"}, where), 0);
    EXPECT_EQ(GV_stream_execute(s), 0);
    Shape got(geo);
    while (GV_stream_fetch(s) == 0) {
      Row r{};
      char name[32] = "";
      GV_BLOB body{};
      GV_POINT p{};
      EXPECT_EQ(GV_stream_get_integer(s, 1, &r.id), 0);
      EXPECT_EQ(GV_stream_get_string(s, 2, name), 0);
      EXPECT_EQ(GV_stream_get_integer(s, 3, &r.pop), 0);
      EXPECT_EQ(GV_stream_get_blob(s, 4, &body), 0);
      EXPECT_EQ(GV_stream_get_shape(s, 5, got), 0);
      EXPECT_EQ(GV_shape_get_all_points(got, 0, nullptr, nullptr, &p, nullptr, nullptr), 0);
      r.name = name;
      r.body.assign(body.data, body.data + body.length);
      std::free(body.data);
      r.lon = p.x;
      rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.pop < b.pop; });
    return rows;
  };
  std::vector<Row> rows = read_written("NAME LIKE 'w%'");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  std::set<int32_t> ids;
  int differing = 0;
  for (int i = 1; i <= kRows; ++i) {
    const Row& r = rows[i - 1];
    ids.insert(r.id);
    differing += r.name != "w" + std::to_string(i) || r.pop != 3 * i || r.body != body_of(i) ||
                 std::abs(r.lon - lon(i)) > 1e-6;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRows)) << "every row its own system id";

  // An update by where clause, an update of listed rows by id, a set row of a missing id.
  Stream s(c);
  const char* pop_column[] = {"POP"};
  ASSERT_EQ(GV_stream_update_table(s, "GVB.CITIES", 1, pop_column, "NAME IN ('w1', 'w2')"), 0);
  const int32_t minus = -1;
  ASSERT_EQ(GV_stream_set_integer(s, 1, &minus), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  int32_t row_id = 0, pop = 0;
  int16_t present = GV_INDICATOR_VALUE;
  const char* name_column[] = {"NAME"};
  ASSERT_EQ(GV_stream_update_row(s, "GVB.CITIES", &row_id, 1, name_column), 0);
  char name[32] = "";
  ASSERT_EQ(GV_stream_bind_input_column(s, 1, name, &present), 0);
  for (int i : {3, 4}) {
    row_id = rows[i - 1].id;
    std::snprintf(name, sizeof name, "renamed%d", i);
    ASSERT_EQ(GV_stream_execute(s), 0);
  }
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  ASSERT_EQ(GV_stream_set_row(s, "GVB.CITIES", 99999, 1, pop_column), 0);
  ASSERT_EQ(GV_stream_set_integer(s, 1, &pop), 0);
  EXPECT_EQ(GV_stream_execute(s), -22) << "no such row";
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  const int32_t gone[] = {rows[4].id, rows[5].id};
  ASSERT_EQ(GV_stream_delete_by_id_list(s, "GVB.CITIES", gone, 2), 0);

  const std::vector<Row> after = read_written("NAME LIKE 'w%' OR NAME LIKE 'renamed%'");
  ASSERT_EQ(after.size(), static_cast<size_t>(kRows - 2));
  EXPECT_EQ((std::set<std::string>{after[0].name, after[1].name}), (std::set<std::string>{"w1", "w2"}));
  EXPECT_EQ(after[1].pop, -1) << "both updated by the where clause";
  EXPECT_EQ(after[2].name, "renamed3");
  EXPECT_EQ(after[3].name, "renamed4");
  EXPECT_EQ(after[3].body, body_of(4)) << "an update changes only its columns";
  EXPECT_EQ(after[4].name, "w7") << "rows 5 and 6 are deleted";
}

// A commit sends the buffered rows of the connection's streams first, inside the transaction it
// ends; a rollback drops them unsent.
TEST_F(StreamDirect, ACommitSendsBufferedRowsFirstAndARollbackDropsThem) {
  auto count = [&](const char* name) {
    return sql(std::string("SELECT count(*) FROM gvb.cities WHERE name = '") + name + "'");
  };
  Ref geo(kFalseX, kFalseY, kUnits, 4326);
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const char* name = commit ? "kept" : "dropped";
    ASSERT_EQ(GV_connection_start_transaction(c), 0);
    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(c, &s), 0);
    const char* columns[] = {"NAME", "SHAPE"};
    ASSERT_EQ(GV_stream_insert_table(s, "GVB.CITIES", 2, columns), 0);
    ASSERT_EQ(GV_stream_set_write_mode(s, GV_WRITE_BUFFERED), 0);
    for (int i = 0; i < 3; ++i) {
      GridPoint at(geo, 12.0 + i * 0.01, 52.0);
      ASSERT_EQ(GV_stream_set_string(s, 1, name), 0);
      ASSERT_EQ(GV_stream_set_shape(s, 2, at), 0);
      ASSERT_EQ(GV_stream_execute(s), 0);
    }
    EXPECT_EQ(count(name), "0") << "the rows wait in the buffer";
    ASSERT_EQ(commit ? GV_connection_commit_transaction(c) : GV_connection_rollback_transaction(c), 0);
    EXPECT_EQ(count(name), commit ? "3" : "0");
    EXPECT_EQ(GV_stream_free(s), 0);
    EXPECT_EQ(count(name), commit ? "3" : "0") << "nothing left to send at the free";
  }
}

// The calls of listed rows and ordered updates refuse bad arguments before anything is sent;
// the text of a dimension-table update is checked whatever the stream's state.
TEST_F(StreamDirect, RowListCallsCheckTheirArguments) {
  Stream s(c);
  const char* columns[] = {"POP"};
  const char* null_column[] = {nullptr};
  const std::string long_table(227, 't'), long_column(260, 'c');
  const char* too_long[] = {long_column.c_str()};
  const int32_t ids[] = {1, 2}, with_zero[] = {1, 0};
  int32_t row_id = 0;
  GV_ERROR error;
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"ordered, no table", GV_stream_update_ordered(s, nullptr, &row_id, ids, 2, 1, columns), -65},
      {"ordered, table of 227", GV_stream_update_ordered(s, long_table.c_str(), &row_id, ids, 2, 1, columns), -66},
      {"ordered, no id variable", GV_stream_update_ordered(s, "GVB.CITIES", nullptr, ids, 2, 1, columns), -65},
      {"ordered, no id list", GV_stream_update_ordered(s, "GVB.CITIES", &row_id, nullptr, 2, 1, columns), -65},
      {"ordered, id count 0", GV_stream_update_ordered(s, "GVB.CITIES", &row_id, ids, 0, 1, columns), -66},
      {"ordered, no columns", GV_stream_update_ordered(s, "GVB.CITIES", &row_id, ids, 2, 0, columns), -66},
      {"ordered, a null column", GV_stream_update_ordered(s, "GVB.CITIES", &row_id, ids, 2, 1, null_column), -65},
      {"ordered, column of 260", GV_stream_update_ordered(s, "GVB.CITIES", &row_id, ids, 2, 1, too_long), -66},
      {"restore, empty table", GV_stream_restore_rows(s, "", ids, 2), -66},
      {"restore, no ids", GV_stream_restore_rows(s, "GVB.CITIES", nullptr, 2), -65},
      {"copy, count 0", GV_stream_copy_state_rows(s, "GVB.CITIES", ids, 0), -66},
      {"copy, an id 0", GV_stream_copy_state_rows(s, "GVB.CITIES", with_zero, 2), -66},
      {"equivalence, an id 0", GV_stream_equivalence_rows(s, "GVB.CITIES", with_zero, 2, 1), -66},
      {"unequivalence, no table", GV_stream_unequivalence_rows(s, nullptr, ids, 2, 1), -65},
      {"dimension table, no text", GV_stream_update_sdodim_table(s, nullptr), -65},
      {"dimension table, empty text", GV_stream_update_sdodim_table(s, ""), -20},
      {"last error, no record", GV_stream_get_ext_error(s, nullptr), -65},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  ASSERT_EQ(query(s, {"GV_ROW_ID"}, "GV_ROW_ID = 2"), 0);
  EXPECT_EQ(GV_stream_restore_rows(s, "GVB.CITIES", ids, 2), -52) << "a statement is open";
  EXPECT_EQ(GV_stream_update_sdodim_table(s, ""), -20);
  EXPECT_EQ(GV_stream_get_ext_error(nullptr, &error), -65);
}

// Each call over its request on the real server, the channel in step after it.
TEST_F(StreamDirect, RowListCallsRunOnTheServer) {
  Stream s(c);
  // The stream's last error: the record of a failed statement, as the failing call left it: the
  // status it answered, with the database's text of what it refused.
  GV_ERROR error;
  ASSERT_EQ(GV_stream_get_ext_error(s, &error), 0);
  EXPECT_EQ(error.error_code, 0) << "no error yet";
  const int failed = GV_stream_prepare_sql(s, "SELECT NO_SUCH_COLUMN FROM GVB.CITIES");
  ASSERT_LT(failed, 0);
  ASSERT_EQ(GV_stream_get_ext_error(s, &error), 0);
  EXPECT_EQ(error.error_code, failed);
  EXPECT_NE(std::string(error.error_text).find("column \"no_such_column\" does not exist"), std::string::npos)
      << error.error_text;

  // Rows updated in the order listed, each id read from the caller's variable.
  int32_t row_id = 0, pop = 0;
  int16_t present = GV_INDICATOR_VALUE;
  const int32_t order[] = {9, 8};
  const char* pop_column[] = {"POP"};
  ASSERT_EQ(GV_stream_update_ordered(s, "GVB.CITIES", &row_id, order, 2, 1, pop_column), 0);
  ASSERT_EQ(GV_stream_bind_input_column(s, 1, &pop, &present), 0);
  EXPECT_EQ(GV_stream_bind_input_column(s, 2, &pop, &present), -66) << "the row id is the stream's own";
  for (const int32_t id : order) {
    row_id = id;
    pop = -id;
    ASSERT_EQ(GV_stream_execute(s), 0) << id;
  }
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  ASSERT_EQ(query(s, {"POP"}, "GV_ROW_ID IN (8, 9) AND POP < 0"), 0);
  EXPECT_EQ(ids_of(s), (std::vector<int32_t>{-9, -8}));
  ASSERT_EQ(GV_stream_close(s, 1), 0);

  // The versioned-row requests on a table that is not multiversioned: the server's refusal, the
  // stream's kind and the channel as they were.
  const int32_t ids[] = {1, 2};
  struct Request {
    const char* what;
    int rc;
  } requests[] = {
      {"restore", GV_stream_restore_rows(s, "GVB.CITIES", ids, 2)},
      {"copy", GV_stream_copy_state_rows(s, "GVB.CITIES", ids, 2)},
      {"equivalence", GV_stream_equivalence_rows(s, "GVB.CITIES", ids, 2, 1)},
      {"unequivalence", GV_stream_unequivalence_rows(s, "GVB.CITIES", ids, 2, 0)},
  };
  for (const Request& r : requests) {
    EXPECT_LT(r.rc, 0) << r.what;
    EXPECT_NE(r.rc, -10) << r.what;
  }
  EXPECT_EQ(GV_stream_update_sdodim_table(s, "GVB.CITIES"), 0);
  ASSERT_EQ(query(s, {"GV_ROW_ID"}, "GV_ROW_ID = 4"), 0) << "the channel is in step";
  EXPECT_EQ(ids_of(s), (std::vector<int32_t>{4}));
}

}  // namespace

namespace {

// GVB.CITIES whose layer reference has a coordinate system (4326) or none (0): the catalogue
// keeps "UNKNOWN" for none.
class WindowsOnAReference : public client_test::DirectInstance, public ::testing::WithParamInterface<int32_t> {
 protected:
  GV_CONNECTION* c = nullptr;

  void SetUp() override {
    DirectInstance::SetUp();
    if (HasFatalFailure()) return;
    make_cities(instance, svrsys_test::upper(database), [&](const std::string& text) { sql(text); }, GetParam());
    if (HasFatalFailure()) return;
    GV_ERROR error;
    ASSERT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(),
                                   &error, &c),
              0)
        << error.error_text << " " << error.dbms_text;
  }
  void TearDown() override {
    if (c) GV_connection_free(c);
    DirectInstance::TearDown();
  }

  // Every row of the layer with its point, read without a filter.
  std::vector<std::pair<int32_t, GV_POINT>> every_row() {
    std::vector<std::pair<int32_t, GV_POINT>> rows;
    Stream s(c);
    char table[] = "GVB.CITIES";
    char* tables[] = {table};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    const char* columns[] = {"GV_ROW_ID", "SHAPE"};
    EXPECT_EQ(GV_stream_query(s, 2, columns, &construct), 0);
    EXPECT_EQ(GV_stream_execute(s), 0);
    Shape shape;
    while (GV_stream_fetch(s) == 0) {
      int32_t id = 0;
      GV_POINT p{};
      EXPECT_EQ(GV_stream_get_integer(s, 1, &id), 0);
      EXPECT_EQ(GV_stream_get_shape(s, 2, shape), 0);
      EXPECT_EQ(GV_shape_get_all_points(shape, 0, nullptr, nullptr, &p, nullptr, nullptr), 0);
      rows.emplace_back(id, p);
    }
    return rows;
  }
};

// A window in a reference without coordinate-system text, with the text "UNKNOWN", or with the
// layer's own system answers what a check of every row answers, as long as the window's system
// is the layer's (no text and "UNKNOWN" both say none); a window in another system is refused.
TEST_P(WindowsOnAReference, WindowsAnswerWhatACheckOfEveryRowAnswers) {
  const bool layer_has_system = GetParam() != 0;
  const auto rows = every_row();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kPoints + 2));
  const GV_ENVELOPE boxes[] = {{10.031, 50.021, 10.089, 50.069}, {10.1, 50.1, 10.3, 50.2}, {9, 49, 9.5, 49.5}};
  enum class Text { kNone, kUnknown, kReal };
  for (const Text text : {Text::kNone, Text::kUnknown, Text::kReal}) {
    SCOPED_TRACE(text == Text::kNone ? "no text" : text == Text::kUnknown ? "UNKNOWN" : "a real system");
    GV_COORDREF* reference = nullptr;
    ASSERT_EQ(GV_coordref_create(&reference), 0);
    ASSERT_EQ(GV_coordref_set_xy(reference, kFalseX, kFalseY, kUnits), 0);
    if (text == Text::kUnknown) { ASSERT_EQ(GV_coordref_set_by_description(reference, "UNKNOWN"), 0); }
    if (text == Text::kReal) { ASSERT_EQ(GV_coordref_set_by_id(reference, 4326), 0); }
    const bool same_system = layer_has_system == (text == Text::kReal);
    for (const GV_ENVELOPE& box : boxes) {
      for (const int32_t method : {SM_ENVP, SM_AI}) {
        Shape window(reference);
        ASSERT_EQ(GV_shape_generate_rectangle(&box, window), 0);
        GV_SEARCH_FILTER f = cities_filter(window, method);
        Stream s(c);
        char table[] = "GVB.CITIES";
        char* tables[] = {table};
        GV_SQL_CONSTRUCT construct{1, tables, nullptr};
        const char* columns[] = {"GV_ROW_ID"};
        ASSERT_EQ(GV_stream_query(s, 1, columns, &construct), 0);
        const int rc = GV_stream_set_spatial_constraints(s, 1, 0, 1, &f);
        if (!same_system) {
          EXPECT_EQ(rc, -138) << "a window in another coordinate system";
          continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(GV_stream_execute(s), 0);
        std::vector<int32_t> got;
        while (GV_stream_fetch(s) == 0) {
          int32_t id = 0;
          EXPECT_EQ(GV_stream_get_integer(s, 1, &id), 0);
          got.push_back(id);
        }
        std::vector<int32_t> expected;
        for (const auto& [id, p] : rows)
          if (p.x >= box.minx && p.x <= box.maxx && p.y >= box.miny && p.y <= box.maxy) expected.push_back(id);
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << "method " << method << " box " << box.minx << " " << box.miny;
      }
    }
    GV_coordref_free(reference);
  }
}

INSTANTIATE_TEST_SUITE_P(LayerReference, WindowsOnAReference, ::testing::Values(0, 4326),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return info.param == 0 ? std::string("WithoutCoordinateSystem") : std::string("Wgs84");
                         });

}  // namespace
