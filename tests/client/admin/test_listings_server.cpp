// Attribute statistics, the administration calls on a stream and the table calls over locators,
// states and versions, through a real server thread (direct connection) and through the
// listener on the private cluster; and a client stream that edits a multiversioned table in a
// state, read back as of the state and of its parent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "client/core/direct_fixture.h"
#include "client/core/stream_fixture.h"
#include "core/clnt_stream.h"
#include "server/listener/listener_fixture.h"
#include <gvb81.h>

#include "client/core/stream_handle.h"

namespace {

// Four towns, two of them in zone 1.
constexpr const char* kTowns =
    "CREATE TABLE gvb.towns (name VARCHAR(20), pop INTEGER, zone INTEGER, gv_row_id INTEGER);"
    "INSERT INTO gvb.towns VALUES ('Bern', 10, 1, 1), ('Basel', 20, 1, 2), ('Chur', 30, 2, 3), ('Chur', 60, 3, 4)";
// Both fixtures insert this row before they connect. table_constraints later passes the same name,
// DEFAULTS, when it makes its unique constraint, and an empty text for its primary key.
constexpr const char* kDefaultStorage = "INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')";

// Holds a query construct together with the storage it points into: value.tables points at tables,
// tables[0] at table, and where_clause at the text of where. The members are declared in the order
// the initialisers need. An instance must not be copied or moved, as the pointers of the new one
// would still lead into the old one.
struct Construct {
  char table[16] = "GVB.TOWNS";
  char* tables[1] = {table};
  std::string where;
  GV_SQL_CONSTRUCT value{1, tables, nullptr};
  explicit Construct(const char* name = "GVB.TOWNS", std::string condition = "") : where(std::move(condition)) {
    std::snprintf(table, sizeof table, "%s", name);
    // Taken from the member, not from the parameter, which has been moved from and ends with the
    // constructor. An empty condition leaves where_clause null, and the call then covers the whole
    // table.
    if (!where.empty()) value.where_clause = where.data();
  }
};

// Registers a table with its row-id column of the type (1 system, 2 user).
void register_table(GV_CONNECTION* c, const char* table, const char* rowid_column, int32_t rowid_type,
                    bool multiversion) {
  // The assertions here only leave this function, so a caller that depends on the registration has
  // to check for a fatal failure itself, as edit_in_a_state does.
  GV_REGINFO* info = nullptr;
  ASSERT_EQ(GV_reginfo_create(&info), 0);
  ASSERT_EQ(GV_reginfo_set_table_name(info, table), 0);
  ASSERT_EQ(GV_reginfo_set_rowid_column(info, rowid_column, rowid_type), 0);
  if (multiversion) {
    ASSERT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
  }
  // An expectation and not an assertion, so that the record is still freed when the registration
  // is refused.
  EXPECT_EQ(GV_registration_create(c, info), 0);
  GV_reginfo_free(info);
}

// Owns the statistics a call hands out through &s and frees them at the end of the scope, also
// when s is still null after a failed call. Copying one would free the same record twice.
struct Stats {
  GV_TABLE_STATS* s = nullptr;
  ~Stats() { GV_table_free_stats(s); }
  GV_TABLE_STATS* operator->() const { return s; }
};

// Statistics of the towns through the connection call: by the mask, with a condition, with
// distinct values cut at the number asked for, and a bad column answered in step.
void attribute_statistics(GV_CONNECTION* c) {
  Construct all, zone1("GVB.TOWNS", "ZONE = 1");
  {
    Stats stats;
    // Mask 31 is 1+2+4+8+16 and leaves out 32, the bit that asks for distinct values, so distinct
    // stays null. The average is (10+20+30+60)/4 = 30.
    ASSERT_EQ(GV_table_calculate_stats(c, "POP", 31, &all.value, 0, &stats.s), 0);
    EXPECT_EQ(stats->count, 4);
    EXPECT_EQ(stats->minimum, 10);
    EXPECT_EQ(stats->average, 30);
    EXPECT_EQ(stats->maximum, 60);
    EXPECT_GT(stats->stddev, 0);
    EXPECT_EQ(stats->distinct, nullptr);
  }
  {
    Stats stats;
    // Bit 16 alone asks for the row count and works without a column name. ZONE = 1 holds for Bern
    // and Basel, hence 2.
    ASSERT_EQ(GV_table_calculate_stats(c, "", 16, &zone1.value, 0, &stats.s), 0);
    EXPECT_EQ(stats->count, 2);
  }
  {
    Stats stats;
    // The towns have three different names, Bern, Basel and Chur, and at most two are asked for.
    // The cut is reported as -1003, but the statistics are still handed out, holding exactly two
    // entries.
    ASSERT_EQ(GV_table_calculate_stats(c, "NAME", 32, &all.value, 2, &stats.s), -1003);
    ASSERT_NE(stats->distinct, nullptr);
    ASSERT_EQ(stats->distinct->count, 2);
    EXPECT_EQ(stats->distinct->column_type, 5);
    std::set<std::string> names;
    // Which two names survive the cut is not fixed here; the set only proves that they differ.
    for (int i = 0; i < 2; ++i) names.insert(stats->distinct->entries[i].value.text);
    EXPECT_EQ(names.size(), 2u);
  }
  {
    Stats stats;
    // A maximum of 0 sets no limit, so the answer is 0 and all three names come back. Their
    // frequencies add up to the four rows, two of them for Chur.
    ASSERT_EQ(GV_table_calculate_stats(c, "NAME", 32, &all.value, 0, &stats.s), 0);
    ASSERT_EQ(stats->distinct->count, 3);
    int32_t rows = 0, chur = 0;
    for (int i = 0; i < 3; ++i) {
      rows += stats->distinct->entries[i].frequency;
      if (std::string(stats->distinct->entries[i].value.text) == "Chur") chur = stats->distinct->entries[i].frequency;
    }
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(chur, 2);
  }
  {
    Stats stats;
    // Any negative code but -10 will do, and the output must stay null as Stats initialised it.
    const int rc = GV_table_calculate_stats(c, "NO_SUCH_COLUMN", 1, &all.value, 0, &stats.s);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, -10);
    EXPECT_EQ(stats.s, nullptr);
  }
  // Runs on the same connection right after the refused column: anything left unread from that
  // answer would spoil this one. Bit 4 asks for the maximum, which is 1 within zone 1.
  Stats again;
  ASSERT_EQ(GV_table_calculate_stats(c, "ZONE", 4, &zone1.value, 0, &again.s), 0) << "the channel is in step";
  EXPECT_EQ(again->maximum, 1);
}

// The caller owns the record and frees it with GV_locatorinfo_free. The checks are expectations
// because an assertion cannot be used in a function that returns a value.
GV_LOCATORINFO* locator(const char* name) {
  GV_LOCATORINFO* l = nullptr;
  EXPECT_EQ(GV_locatorinfo_create(&l), 0);
  EXPECT_EQ(GV_locatorinfo_set_name(l, name), 0);
  EXPECT_EQ(GV_locatorinfo_set_category(l, "ADDRESS"), 0);
  EXPECT_EQ(GV_locatorinfo_set_description(l, "towns by name"), 0);
  return l;
}

// A table's locators: checked, added, listed as records, deleted.
void table_locators(GV_CONNECTION* c) {
  GV_LOCATORINFO* made = locator("TOWN_NAMES");
  // The address of made serves as a recognisable non-null value. The empty listing further down
  // has to leave list pointing there, which a null start could not tell from a list cleared by the
  // call.
  GV_LOCATORINFO** list = reinterpret_cast<GV_LOCATORINFO**>(&made);
  int32_t count = -1;
  const std::string long_table(226, 't');
  // The calls run while the array is being built, from top to bottom, and only afterwards are the
  // answers compared. One wrong answer therefore does not keep the later calls from running.
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"add, no table", GV_table_add_locator(c, nullptr, made), -65},
      {"add, empty table", GV_table_add_locator(c, "", made), -37},
      {"add, blank table", GV_table_add_locator(c, "   ", made), -37},
      {"add, table of 226", GV_table_add_locator(c, long_table.c_str(), made), -37},
      {"add, no locator", GV_table_add_locator(c, "TOWNS", nullptr), -270},
      {"delete, no such locator", GV_table_delete_locator(c, "TOWNS", "NO_SUCH_LOCATOR"), -275},
      {"list, no table", GV_table_get_locator_list(c, nullptr, &list, &count), -65},
      {"list, blank table", GV_table_get_locator_list(c, " ", &list, &count), -37},
      {"list, no count", GV_table_get_locator_list(c, "TOWNS", &list, nullptr), -65},
      {"list, no list", GV_table_get_locator_list(c, "TOWNS", nullptr, &count), -65},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;

  // Set back to -1 so that the 0 expected next must have been written by this listing and not by
  // one of the refused calls.
  count = -1;
  EXPECT_EQ(GV_table_get_locator_list(c, "TOWNS", &list, &count), 0) << "a table without locators lists none";
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, reinterpret_cast<GV_LOCATORINFO**>(&made)) << "no list is handed out for none";
  GV_ERROR none{};
  ASSERT_EQ(GV_connection_get_ext_error(c, &none), 0);
  EXPECT_EQ(none.error_code, 0) << "and no failure is recorded";
  ASSERT_EQ(GV_table_add_locator(c, "TOWNS", made), 0) << "the locator is made with its table";
  // This needs the locator to exist: an unknown one answers -275, as in the cases above, before
  // the missing table is noticed. The listing that follows still finds the locator, so the refused
  // call removed nothing.
  EXPECT_EQ(GV_table_delete_locator(c, nullptr, "TOWN_NAMES"), -65) << "the table is checked after the look-up";
  list = nullptr;
  ASSERT_EQ(GV_table_get_locator_list(c, "TOWNS", &list, &count), 0);
  ASSERT_EQ(count, 1);
  char name[80] = {}, description[80] = {};
  ASSERT_EQ(GV_locatorinfo_get_name(list[0], name), 0);
  ASSERT_EQ(GV_locatorinfo_get_description(list[0], description), 0);
  // Looks for the name as a part of the text, so a name that comes back with its owner in front
  // passes as well.
  EXPECT_NE(std::string(name).find("TOWN_NAMES"), std::string::npos) << name;
  EXPECT_STREQ(description, "towns by name");
  GV_table_free_locator_list(count, list);
  ASSERT_EQ(GV_table_delete_locator(c, "TOWNS", "TOWN_NAMES"), 0);
  count = -1;
  EXPECT_EQ(GV_table_get_locator_list(c, "TOWNS", &list, &count), 0);
  EXPECT_EQ(count, 0);
  // Succeeds after GV_table_delete_locator, which shows that the table call only takes the locator
  // off the table's list. The locator itself remains until it is deleted here.
  EXPECT_EQ(GV_locator_delete(c, "TOWN_NAMES"), 0);
  GV_locatorinfo_free(made);
}

// Primary-key and unique constraints on the towns, a registered table of one version: made in
// the database, kept by it, and dropped again.
template <typename Sql>
void table_constraints(GV_CONNECTION* c, Sql sql) {
  // Writable arrays, because the constraint calls take their column names as char**.
  char id[] = "GV_ROW_ID", name[] = "NAME", zone[] = "ZONE";
  char* key[] = {id};
  char* pair[] = {name, zone};
  ASSERT_EQ(GV_table_create_primarykey_constraint(c, "TOWNS", 1, key, "TOWNS_PK", ""), 0);
  // The pair is unique although NAME alone is not: the two rows called Chur lie in zones 2 and 3.
  // A constraint on NAME only would be refused by these rows.
  ASSERT_EQ(GV_table_create_unique_constraint(c, "TOWNS", 2, pair, "TOWNS_NAME_ZONE", "DEFAULTS"), 0);
  // Asks PostgreSQL's own catalogue, so the result does not rest on the client's view. The
  // ordering makes the text stable, and the names are expected in lower case. With no constraint
  // left, string_agg has no rows to join and the text is expected to be empty.
  const std::string kinds = "SELECT string_agg(conname || ':' || contype::text, ',' ORDER BY conname) FROM pg_constraint "
                            "WHERE conrelid = 'gvb.towns'::regclass";
  EXPECT_EQ(sql(kinds), "towns_name_zone:u,towns_pk:p");
  EXPECT_LT(GV_table_create_unique_constraint(c, "TOWNS", 1, key, "TOWNS_PK", ""), 0) << "the name is taken";
  ASSERT_EQ(GV_table_delete_constraint(c, "TOWNS", "TOWNS_PK"), 0);
  ASSERT_EQ(GV_table_delete_constraint(c, "TOWNS", "TOWNS_NAME_ZONE"), 0);
  EXPECT_EQ(sql(kinds), "");
  EXPECT_LT(GV_table_delete_constraint(c, "TOWNS", "TOWNS_PK"), 0) << "gone";
}

// Runs the calls over a direct connection. SetUp creates the tables before it connects and
// registers; a failed connection leaves c null, which is why each test first asserts that c is
// set.
class AdminCallsDirect : public client_test::DirectInstance {
 protected:
  GV_CONNECTION* c = nullptr;
  // Tells SetUp whether to register TOWNS. An override of make_tables may clear it, which works
  // because SetUp reads it only after make_tables has run.
  bool towns_ = true;
  void SetUp() override {
    DirectInstance::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the instance is used.
    if (HasFatalFailure()) return;
    sql(kDefaultStorage);
    make_tables();
    if (HasFatalFailure()) return;
    c = connect();
    if (c && towns_) register_table(c, "TOWNS", "GV_ROW_ID", 2, false);
  }
  virtual void make_tables() { sql(kTowns); }
  void TearDown() override {
    // The connection is closed before the base class takes down the instance it talks to.
    if (c) GV_connection_free(c);
    DirectInstance::TearDown();
  }
  GV_CONNECTION* connect() {
    GV_ERROR error{};
    GV_CONNECTION* made = nullptr;
    EXPECT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(),
                                   &error, &made),
              0)
        << error.error_text << " " << error.dbms_text;
    return made;
  }
};

class AdminCallsThroughTheListener : public listener_test::ListenerTest {
 protected:
  GV_CONNECTION* c = nullptr;
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    sql(kDefaultStorage);
    sql(kTowns);
    start();
    GV_ERROR error{};
    const std::string instance = "port:" + std::to_string(port);
    ASSERT_EQ(GV_connection_create(nullptr, instance.c_str(), database.c_str(),
                                   svrsys_test::env("GVB_ADMIN_USER").c_str(), password().c_str(), &error, &c),
              0)
        << error.error_text << " " << error.dbms_text << "\n" << log();
    register_table(c, "TOWNS", "GV_ROW_ID", 2, false);
  }
  void TearDown() override {
    if (c) GV_connection_free(c);
    ListenerTest::TearDown();
  }
};

TEST_F(AdminCallsDirect, AttributeStatisticsOfARealTable) {
  ASSERT_NE(c, nullptr);
  attribute_statistics(c);
}

TEST_F(AdminCallsThroughTheListener, AttributeStatisticsOfARealTable) {
  ASSERT_NE(c, nullptr);
  attribute_statistics(c);
}

TEST_F(AdminCallsDirect, ATablesLocatorsAreAddedListedAndDeleted) {
  ASSERT_NE(c, nullptr);
  table_locators(c);
}

TEST_F(AdminCallsThroughTheListener, ATablesLocatorsAreAddedListedAndDeleted) {
  ASSERT_NE(c, nullptr);
  table_locators(c);
}

TEST_F(AdminCallsDirect, ConstraintsOfATableOfOneVersionAreMadeAndDropped) {
  ASSERT_NE(c, nullptr);
  // The helper is a free template shared by two fixtures with different base classes, so the
  // fixture's own sql is handed in as a callable.
  table_constraints(c, [&](const std::string& text) { return sql(text); });
}

TEST_F(AdminCallsThroughTheListener, ConstraintsOfATableOfOneVersionAreMadeAndDropped) {
  ASSERT_NE(c, nullptr);
  table_constraints(c, [&](const std::string& text) { return sql(text); });
}

using stream_test::Stream;

// Owns a query record and converts to the plain pointer, so it can be passed straight to the
// stream calls. The expectations stand in for assertions, which a constructor cannot use.
struct QueryInfo {
  GV_QUERYINFO* q = nullptr;
  QueryInfo(const char* table, const char* where, std::vector<const char*> columns = {}) {
    EXPECT_EQ(GV_queryinfo_create(&q), 0);
    const char* tables[] = {table};
    EXPECT_EQ(GV_queryinfo_set_tables(q, 1, tables, nullptr), 0);
    if (where) {
      EXPECT_EQ(GV_queryinfo_set_where_clause(q, where), 0);
    }
    // With no columns given the setter is not called at all. That difference matters to the layer
    // extent, which refuses a query that names columns with -66.
    if (!columns.empty()) {
      EXPECT_EQ(GV_queryinfo_set_columns(q, static_cast<int32_t>(columns.size()), columns.data()), 0);
    }
  }
  ~QueryInfo() { GV_queryinfo_free(q); }
  operator GV_QUERYINFO*() const { return q; }
};

// A stream busy fetching: its first row read.
void start_fetching(GV_STREAM* s, const char* table) {
  // The table needs a NAME column and at least two rows: this function reads the first, and the
  // callers fetch once more to show that the stream still works.
  char name[32];
  std::snprintf(name, sizeof name, "%s", table);
  char* tables[] = {name};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  const char* columns[] = {"NAME"};
  ASSERT_EQ(GV_stream_query(s, 1, columns, &construct), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_fetch(s), 0);
}

// Attribute statistics on a stream: its checks, the answer, and a busy stream refused in step.
void stream_statistics(GV_CONNECTION* c) {
  Stream s(c);
  QueryInfo zone1("GVB.TOWNS", "ZONE = 1"), none("GVB.TOWNS", nullptr);
  Stats stats;
  // The address of an unrelated object, passed off as a query record. It must be refused with
  // -259, just like a null query.
  GV_QUERYINFO* untagged = reinterpret_cast<GV_QUERYINFO*>(&stats);
  // The stream call is stricter about the column here: an empty name with mask 1 answers -66,
  // whereas the connection call in attribute_statistics accepts an empty name with mask 16.
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"no column", GV_stream_calculate_table_statistics(s, nullptr, 1, zone1, 0, &stats.s), -65},
      {"no output", GV_stream_calculate_table_statistics(s, "POP", 1, zone1, 0, nullptr), -65},
      {"empty column", GV_stream_calculate_table_statistics(s, "", 1, zone1, 0, &stats.s), -66},
      {"mask 0", GV_stream_calculate_table_statistics(s, "POP", 0, zone1, 0, &stats.s), -66},
      {"negative maximum", GV_stream_calculate_table_statistics(s, "POP", 1, zone1, -1, &stats.s), -66},
      {"no query", GV_stream_calculate_table_statistics(s, "POP", 1, nullptr, 0, &stats.s), -259},
      {"not a query", GV_stream_calculate_table_statistics(s, "POP", 1, untagged, 0, &stats.s), -259},
      {"no stream", GV_stream_calculate_table_statistics(nullptr, "POP", 1, zone1, 0, &stats.s), -65},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  ASSERT_EQ(GV_stream_calculate_table_statistics(s, "POP", 0x1f, zone1, 0, &stats.s), 0);
  EXPECT_EQ(stats->count, 2);
  EXPECT_EQ(stats->minimum, 10);
  EXPECT_EQ(stats->maximum, 20);
  GV_table_free_stats(stats.s);
  // Cleared after the explicit free, or the destructor of Stats would free the same record again
  // if the next call left the pointer alone.
  stats.s = nullptr;
  ASSERT_EQ(GV_stream_calculate_table_statistics(s, "ZONE", 32, none, 2, &stats.s), -1003);
  ASSERT_EQ(stats->distinct->count, 2);
  EXPECT_EQ(stats->distinct->column_type, 2);
  // Zone 1 is both the lowest zone and the most frequent one, with Bern and Basel, so this fixes
  // which entry comes first but not whether value or frequency decides it.
  EXPECT_EQ(stats->distinct->entries[0].value.integer, 1);
  EXPECT_EQ(stats->distinct->entries[0].frequency, 2);
  GV_table_free_stats(stats.s);
  stats.s = nullptr;

  // A second stream on the same connection, left in the middle of its rows. The statistics call
  // must refuse it with -52 and leave its fetch able to continue.
  Stream busy(c);
  start_fetching(busy, "GVB.TOWNS");
  EXPECT_EQ(GV_stream_calculate_table_statistics(busy, "POP", 1, zone1, 0, &stats.s), -52);
  EXPECT_EQ(GV_stream_fetch(busy), 0) << "the fetch goes on in step";
}

TEST_F(AdminCallsDirect, AttributeStatisticsOnAStreamCheckTheStreamAndTheQuery) {
  ASSERT_NE(c, nullptr);
  stream_statistics(c);
}

TEST_F(AdminCallsThroughTheListener, AttributeStatisticsOnAStreamCheckTheStreamAndTheQuery) {
  ASSERT_NE(c, nullptr);
  stream_statistics(c);
}

// Layer statistics and extents of a query on a stream agree with the layer calls of the
// connection over the same rows.
class StreamLayerCalls : public AdminCallsDirect {
 protected:
  void make_tables() override {
    // This fixture has cities instead of towns, so SetUp must not try to register a TOWNS table
    // that was never created.
    towns_ = false;
    stream_test::make_cities(instance, svrsys_test::upper(database), [&](const std::string& text) { sql(text); });
  }
};

TEST_F(StreamLayerCalls, LayerStatisticsAndExtentsOfAQuery) {
  ASSERT_NE(c, nullptr);
  Stream s(c);
  const char* where = "POP >= 0 AND POP < 60";
  QueryInfo cities("GVB.CITIES", where), named("GVB.CITIES", where, {"NAME"});
  GV_LAYER_STATS statistics{};
  GV_ENVELOPE envelope{};
  double min_z = -1, max_z = -1;
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"statistics, no query", GV_stream_calculate_layer_statistics(s, nullptr, &statistics), -259},
      {"statistics, no output", GV_stream_calculate_layer_statistics(s, cities, nullptr), -65},
      {"extent, columns named", GV_stream_calculate_layer_extent(s, named, &envelope, nullptr, nullptr), -66},
      {"extent, no envelope", GV_stream_calculate_layer_extent(s, cities, nullptr, nullptr, nullptr), -65},
      {"extent, no query", GV_stream_calculate_layer_extent(s, nullptr, &envelope, nullptr, nullptr), -259},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;

  ASSERT_EQ(GV_stream_calculate_layer_extent(s, cities, &envelope, &min_z, &max_z), 0);
  // Carries the same condition as the stream's query, so the connection calls below work over the
  // same rows and serve as the reference.
  Construct same("GVB.CITIES", where);
  GV_ENVELOPE expected{};
  ASSERT_EQ(GV_layer_calculate_extent(c, "GVB.CITIES", "SHAPE", 0, &expected, nullptr, nullptr, &same.value), 0);
  EXPECT_EQ((std::vector<double>{envelope.minx, envelope.miny, envelope.maxx, envelope.maxy}),
            (std::vector<double>{expected.minx, expected.miny, expected.maxx, expected.maxy}));
  // Two empty or degenerate extents would also compare equal; this makes sure that the matching
  // rows really span a width.
  EXPECT_LT(envelope.minx, envelope.maxx);
  ASSERT_EQ(GV_stream_calculate_layer_statistics(s, cities, &statistics), 0);
  Stats rows;
  ASSERT_EQ(GV_table_calculate_stats(c, "", 16, &same.value, 0, &rows.s), 0);
  EXPECT_EQ(statistics.total_features, rows->count);
  EXPECT_GT(statistics.points, 0);

  Stream busy(c);
  start_fetching(busy, "GVB.CITIES");
  EXPECT_EQ(GV_stream_calculate_layer_statistics(busy, cities, &statistics), -52);
  EXPECT_EQ(GV_stream_calculate_layer_extent(busy, cities, &envelope, nullptr, nullptr), -52);
  EXPECT_EQ(GV_stream_fetch(busy), 0) << "the fetch goes on in step";
}

// The row-locking mask of a stream: refused combinations, the flag kept, a busy stream.
void stream_row_locking(GV_CONNECTION* c) {
  Stream s(c);
  // The -241 masks each join two bits that exclude one another, such as 0x9 = 0x8+0x1 and 0x14 =
  // 0x10+0x4. Bit 0x100 is refused with -66 alone or beside 0x4, yet accepted beside 0x1 below.
  struct Case {
    int32_t mask;
    int want;
  } cases[] = {{0x9, -241}, {0x14, -241}, {0x41, -241}, {0x21, -241}, {0x88, -241}, {0x100, -66},
               {0x200, -66}, {0, -66},   {0x104, -66},  {0x300, -66}};
  for (const Case& k : cases) EXPECT_EQ(GV_stream_set_rowlocking(s, k.mask), k.want) << std::hex << k.mask;
  ASSERT_EQ(GV_stream_set_rowlocking(s, 0x101), 0);
  // Reads the field of the stream handle directly. It holds 1 after 0x101 and 0 after 0x1, so it
  // follows bit 0x100, and a later mask replaces the earlier one.
  EXPECT_EQ(s.s->rowlocking, 1);
  ASSERT_EQ(GV_stream_set_rowlocking(s, 0x1), 0);
  EXPECT_EQ(s.s->rowlocking, 0);
  Stream busy(c);
  start_fetching(busy, "GVB.TOWNS");
  EXPECT_EQ(GV_stream_set_rowlocking(busy, 0x1), -113);
  EXPECT_EQ(GV_stream_set_rowlocking(nullptr, 0x1), -65);
}

TEST_F(AdminCallsDirect, RowLockingOfAStreamTakesOnlyAConsistentMask) {
  ASSERT_NE(c, nullptr);
  stream_row_locking(c);
}

TEST_F(AdminCallsThroughTheListener, RowLockingOfAStreamTakesOnlyAConsistentMask) {
  ASSERT_NE(c, nullptr);
  stream_row_locking(c);
}

// Reads the lakes on a fresh stream set to the given state before its query is made. The names are
// sorted because the order of the fetched rows is not fixed.
std::vector<std::string> names_as_of(GV_CONNECTION* c, int32_t state) {
  Stream s(c);
  EXPECT_EQ(GV_stream_set_state(s, state, 0, 0), 0);
  char table[] = "GVB.LAKES";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  const char* columns[] = {"NAME"};
  EXPECT_EQ(GV_stream_query(s, 1, columns, &construct), 0);
  EXPECT_EQ(GV_stream_execute(s), 0);
  std::vector<std::string> names;
  int rc = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    char name[40] = {};
    EXPECT_EQ(GV_stream_get_string(s, 1, name), 0);
    names.emplace_back(name);
  }
  // The loop stops at any non-zero answer; only -4 means that the rows ran out and the list is
  // complete.
  EXPECT_EQ(rc, -4);
  std::sort(names.begin(), names.end());
  return names;
}

// A client stream changes a row of a multiversioned table in a child state: the state sees the
// change, its parent does not; the table's edit states list the child; a version on the child
// names it.
template <typename Sql>
void edit_in_a_state(GV_CONNECTION* c, Sql sql) {
  sql("CREATE TABLE gvb.lakes (name VARCHAR(20), pop INTEGER, objectid INTEGER NOT NULL);"
      "INSERT INTO gvb.lakes VALUES ('Aegeri', 1, 1), ('Brienz', 2, 2)");
  GV_STATEINFO** states = nullptr;
  int32_t count = -1;
  // These answers depend on the moment: TOWNS was registered by the fixture without
  // multiversioning, while LAKES exists but is registered only after the loop. From then on the
  // same call on LAKES answers 0.
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"no outputs", GV_table_get_mvedit_states(c, "LAKES", nullptr, nullptr), -65},
      {"no such table", GV_table_get_mvedit_states(c, "NO_SUCH_TABLE", &states, &count), -37},
      {"not registered", GV_table_get_mvedit_states(c, "LAKES", &states, &count), -220},
      {"registered, single version", GV_table_get_mvedit_states(c, "TOWNS", &states, &count), -178},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  ASSERT_NO_FATAL_FAILURE(register_table(c, "LAKES", "OBJECTID", 1, true));
  ASSERT_EQ(GV_table_get_mvedit_states(c, "LAKES", &states, &count), 0);
  EXPECT_EQ(count, 0);
  char objectid[] = "OBJECTID";
  char* key[] = {objectid};
  // The same call succeeds on TOWNS in table_constraints; on a multiversioned table it is refused
  // with -326.
  EXPECT_EQ(GV_table_create_primarykey_constraint(c, "LAKES", 1, key, "LAKES_PK", ""), -326);

  GV_STATEINFO* wanted = nullptr;
  GV_STATEINFO* made = nullptr;
  ASSERT_EQ(GV_stateinfo_create(&wanted), 0);
  ASSERT_EQ(GV_stateinfo_create(&made), 0);
  // The new state is a child of state 0, and its record is returned in made. State 0 is later read
  // as the parent that must not see the edit.
  ASSERT_EQ(GV_state_create(c, wanted, 0, made), 0);
  int32_t state = 0;
  ASSERT_EQ(GV_stateinfo_get_id(made, &state), 0);
  ASSERT_GT(state, 0);
  {
    Stream writer(c);
    // The state is chosen before the update is prepared, so that the edit lands in the child.
    // Position 1 in the string call below is the first column of written, NAME.
    ASSERT_EQ(GV_stream_set_state(writer, state, 0, 0), 0);
    const char* written[] = {"NAME"};
    ASSERT_EQ(GV_stream_update_table(writer, "GVB.LAKES", 1, written, "OBJECTID = 1"), 0);
    ASSERT_EQ(GV_stream_set_string(writer, 1, "Thun"), 0);
    ASSERT_EQ(GV_stream_execute(writer), 0) << writer.s->error.error_text << " " << writer.s->error.dbms_text;
  }
  ASSERT_EQ(GV_connection_commit_transaction(c), 0);
  EXPECT_EQ(names_as_of(c, state), (std::vector<std::string>{"Brienz", "Thun"}));
  EXPECT_EQ(names_as_of(c, 0), (std::vector<std::string>{"Aegeri", "Brienz"})) << "the parent does not see it";

  // The list was empty right after the registration; the one edit above must have added exactly
  // the child state.
  ASSERT_EQ(GV_table_get_mvedit_states(c, "LAKES", &states, &count), 0);
  ASSERT_EQ(count, 1);
  int32_t listed = 0;
  ASSERT_EQ(GV_stateinfo_get_id(states[0], &listed), 0);
  EXPECT_EQ(listed, state);
  GV_state_free_info_list(count, states);

  ASSERT_EQ(GV_state_close(c, state), 0);
  GV_VERSIONINFO* version = nullptr;
  ASSERT_EQ(GV_versioninfo_create(&version), 0);
  ASSERT_EQ(GV_versioninfo_set_name(version, "EDITS"), 0);
  ASSERT_EQ(GV_versioninfo_set_state_id(version, state), 0);
  ASSERT_EQ(GV_versioninfo_set_parent_name(version, "DEFAULT"), 0);
  // The same record is passed as the request and as the place for the answer, so its fields may
  // differ from those set above once the call returns.
  ASSERT_EQ(GV_version_create(c, version, 2, version), 0);
  int32_t named = -1;
  ASSERT_EQ(GVS_version_get_state_id(c, "EDITS", &named), 0);
  EXPECT_EQ(named, state);
  EXPECT_LT(GVS_version_get_state_id(c, "NO_SUCH_VERSION", &named), 0);
  EXPECT_EQ(named, state) << "a failed look-up leaves the output";
  GV_versioninfo_free(version);
  GV_stateinfo_free(made);
  GV_stateinfo_free(wanted);
}

TEST_F(AdminCallsDirect, AStreamEditsAMultiversionedTableInAState) {
  ASSERT_NE(c, nullptr);
  edit_in_a_state(c, [&](const std::string& text) { return sql(text); });
}

TEST_F(AdminCallsThroughTheListener, AStreamEditsAMultiversionedTableInAState) {
  ASSERT_NE(c, nullptr);
  edit_in_a_state(c, [&](const std::string& text) { return sql(text); });
}

TEST(BlobFree, FreesTheBytesAndClearsTheRecord) {
  // The bytes come from malloc and belong to the record, which GV_blob_free releases.
  GV_BLOB blob{4, static_cast<unsigned char*>(std::malloc(4)), 4};
  GV_blob_free(&blob);
  EXPECT_EQ(blob.data, nullptr);
  EXPECT_EQ(blob.length, 0);
  // Freeing a record that is already cleared, and then a null pointer, must do nothing; the test
  // passes if neither call crashes.
  GV_blob_free(&blob);
  GV_blob_free(nullptr);
}

}  // namespace
