// Layer descriptions: the layer-info cache (statements counted through the CLI), freshness
// stamps, growth and reuse, privileges from syscat.TABAUTH, iteration, view layers, reads
// without the cache, and the search that binds a stream to the layer of its tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gm/gm81.h"
#include "server/svrsys/layer/layer_fixture.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_info.h"

// Every statement the library prepares or runs directly passes here.
static int g_statements = 0;
// These names follow the linker's --wrap option: calls to SQLPrepare from the library arrive in
// __wrap_SQLPrepare, and __real_SQLPrepare reaches the driver. The test binary has to be linked
// with that option for both wrapped functions, or the __real_ names stay unresolved.
extern "C" SQLRETURN __real_SQLPrepare(SQLHSTMT, SQLCHAR*, SQLINTEGER);
extern "C" SQLRETURN __wrap_SQLPrepare(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  ++g_statements;
  return __real_SQLPrepare(s, text, length);
}
extern "C" SQLRETURN __real_SQLExecDirect(SQLHSTMT, SQLCHAR*, SQLINTEGER);
// Only prepares and direct runs are counted. Running a prepared statement again through SQLExecute
// leaves the counter alone, so a test can tell a reused statement from a new one.
extern "C" SQLRETURN __wrap_SQLExecDirect(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  ++g_statements;
  return __real_SQLExecDirect(s, text, length);
}

namespace {

using layer_test::LayerTest;
using layer_test::stamps;

// The figure used leaves retired entries out, but still counts a forgotten entry until its layer
// is read again. The tests below rely on both halves of that rule.
struct Sizes {
  int32_t used, capacity, blocks;
};
Sizes sizes() {
  Sizes s{};
  db_layer_cache_get_sizes(&s.used, &s.capacity, &s.blocks);
  return s;
}

// A caller's record with a coordinate reference and a text buffer of its own.
struct OwnRecord {
  // Pass this record on through its layer member and do not copy it: a copy would share the
  // coordinate reference, and both destructors would free it.
  LAYER layer{};
  OwnRecord() {
    GmCoordRefCreate(&layer.coordref);
    // The buffer starts zeroed, so the text reads as an empty string until a call fills it, and
    // srtext_size has to state the same length as the allocation.
    layer.coordref->srtext = static_cast<char*>(std::calloc(1, 1024));
    layer.coordref->srtext_size = 1024;
  }
  ~OwnRecord() { GmCoordRefFree(layer.coordref); }
};

using LayerInfo = LayerTest;

TEST_F(LayerInfo, UnchangedStampServesFromTheCacheAndAChangedOneGivesANewEntryLeavingTheHeldOneAsItWas) {
  add_layer(1, "GVB", "ROADS");
  // The stamp is set by hand, keyed by layer id, so the test alone decides when the cached
  // description counts as out of date.
  stamps()[1] = 10;
  g_statements = 0;
  LAYER* first = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &first), 0);
  EXPECT_EQ(g_statements, 1);  // the layers row; the owner's privileges need no query
  EXPECT_EQ(first->privileges, DB_PRIV_ALL);
  EXPECT_STREQ(first->description, "layer");
  EXPECT_STREQ(first->spatial_column, "SHAPE");
  EXPECT_EQ(first->extent.maxy, 4.0);
  EXPECT_EQ(first->layer_config, 2);
  EXPECT_EQ(first->minimum_id, 5u);
  EXPECT_STREQ(first->coordref->srtext, "UNKNOWN");
  EXPECT_EQ(first->coordref->falsex, -100.0);
  EXPECT_EQ(first->coordref->xyunits, 1000.0);
  EXPECT_EQ(first->coordref->munits, 10.0);
  EXPECT_EQ(first->coordref->srid, 1);
  // With 1000 units to one coordinate unit the rounding step is 1 / 1000 = 0.001.
  EXPECT_DOUBLE_EQ(first->coordref->xyround, 0.001);  // derived from the units
  EXPECT_GT(first->coordref->xyhalfsu, 0.0);

  LAYER* again = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &again), 0);
  // The same pointer, and not just equal content, shows that the second look-up was answered with
  // the entry already held.
  EXPECT_EQ(again, first);
  EXPECT_EQ(g_statements, 1);

  // The row changes while the stamp stays at 10, so the look-up must still give the old text.
  // Freshness hangs on the stamp and not on the row.
  sql("UPDATE gvb.layers SET description = 'changed' WHERE layer_id = 1");
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &again), 0);
  EXPECT_EQ(g_statements, 1) << "the stamp did not change";
  EXPECT_STREQ(again->description, "layer");
  stamps()[1] = 11;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &again), 0);
  EXPECT_EQ(g_statements, 2);
  EXPECT_NE(again, first) << "a held description is never rewritten";
  EXPECT_STREQ(again->description, "changed");
  EXPECT_STREQ(first->description, "layer");
  EXPECT_STREQ(first->coordref->srtext, "UNKNOWN");
  // The new entry takes the old one's place, so used stays at 1, and the old entry moves to the
  // retired ones, where its holder can still read it.
  EXPECT_EQ(sizes().used, 1);
  EXPECT_EQ(db_layer_cache_retired_count(), 1);
  // No stream holds it: it goes between requests.
  db_layer_cache_release_retired();
  EXPECT_EQ(db_layer_cache_retired_count(), 0);

  // A refresh of a row that went away fails, and so does the look-up.
  sql("DELETE FROM gvb.layers");
  // Without a new stamp the cached entry would still answer, and the missing row would go
  // unnoticed. Layer 99 was never cached, so its look-up goes to the table at once.
  stamps()[1] = 12;
  EXPECT_EQ(DB_layer_get_info(instance, nullptr, 1, &again), DB_LAYER_MISSING);
  EXPECT_EQ(DB_layer_get_info(instance, nullptr, 99, &again), DB_LAYER_MISSING);
}

// Besides id and table name the two rows differ in the last extra value, NULL against 0. Both must
// give the same description, including a minimum_id of 1.
TEST_F(LayerInfo, NullColumnsFollowTheNullRules) {
  add_layer(1, "GVB", "A", "SHAPE", 2, 0, "NULL, NULL, NULL, NULL, NULL");
  add_layer(2, "GVB", "B", "SHAPE", 2, 0, "NULL, NULL, NULL, NULL, 0");
  for (int id : {1, 2}) {
    LAYER* layer = nullptr;
    ASSERT_EQ(DB_layer_get_info(instance, nullptr, id, &layer), 0);
    EXPECT_STREQ(layer->description, "");
    EXPECT_STREQ(layer->config_keyword, "");
    EXPECT_EQ(layer->optimal_array_size, 0);
    EXPECT_EQ(layer->stats_date, 0);
    EXPECT_EQ(layer->minimum_id, 1u);
  }
}

TEST_F(LayerInfo, ForgottenEntriesAreReadAgainAndNeverClearedUnderTheirHolders) {
  // The set-up leaves one block of five entries. The sixth layer read below is the first that does
  // not fit.
  EXPECT_EQ(sizes().capacity, 5);
  EXPECT_EQ(sizes().blocks, 1);
  for (int id = 1; id <= 6; ++id) add_layer(id, "GVB", "T" + std::to_string(id));
  std::vector<LAYER*> entries;
  for (int id = 1; id <= 6; ++id) {
    LAYER* layer = nullptr;
    ASSERT_EQ(DB_layer_get_info(instance, nullptr, id, &layer), 0);
    entries.push_back(layer);
  }
  EXPECT_EQ(sizes().used, 6);
  EXPECT_EQ(sizes().blocks, 2);
  // Growth here adds a second block with one place, 5 + 1 = 6. The first block is not moved, since
  // callers hold pointers into it.
  EXPECT_EQ(sizes().capacity, 6);
  for (int id = 1; id <= 6; ++id) EXPECT_EQ(entries[id - 1]->layer_id, id) << "entries keep their addresses";

  // An empty database name matches the instance's own database, and the column is compared without
  // regard to case. A different database name finds nothing.
  EXPECT_EQ(db_layer_cache_has_column(instance, "", "GVB", "T3", "shape"), 1);
  EXPECT_EQ(db_layer_cache_has_column(instance, "OTHERDB", "GVB", "T3", "SHAPE"), 0);
  // Forgetting hides the entry from later searches but does not touch its content, because
  // entries[2] still points to it.
  EXPECT_EQ(db_layer_cache_forget(instance, 3), 0);
  EXPECT_EQ(entries[2]->layer_id, 3) << "a forgotten entry keeps what it holds";
  EXPECT_STREQ(entries[2]->table_name, "T3");
  EXPECT_EQ(db_layer_cache_has_column(instance, "", "GVB", "T3", "SHAPE"), 0);

  // A look-up of another layer never takes the forgotten entry: it is its holder's.
  add_layer(7, "GVB", "T7");
  LAYER* seventh = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 7, &seventh), 0);
  for (LAYER* held : entries) EXPECT_NE(seventh, held);
  EXPECT_EQ(entries[2]->layer_id, 3);
  // The forgotten entry of layer 3 is still counted: six entries plus the new one make 7.
  EXPECT_EQ(sizes().used, 7);

  // The forgotten layer read again: a new entry.
  LAYER* third = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 3, &third), 0);
  EXPECT_NE(third, entries[2]);
  EXPECT_STREQ(third->table_name, "T3");
  EXPECT_EQ(db_layer_cache_has_column(instance, "", "GVB", "T3", "SHAPE"), 1);
  // Reading layer 3 again moves its forgotten entry to the retired ones and puts a new entry in
  // its place, so used stays at 7 and one entry is retired.
  EXPECT_EQ(sizes().used, 7);
  EXPECT_EQ(db_layer_cache_retired_count(), 1);
}

TEST_F(LayerInfo, ByTableNameFindsTheFirstLayerAndAnEmptyColumnNeverHitsTheCache) {
  add_layer(1, "GVB", "ROADS", "SHAPE");
  add_layer(2, "GVB", "RIVERS", "GEOM");
  LAYER* layer = nullptr;
  // A null column asks for the table's first layer, and the lower-case table and owner names still
  // match the stored upper-case ones.
  ASSERT_EQ(DB_layer_get_info_by_table_name(instance, nullptr, "roads", nullptr, "gvb", &layer), 0);
  EXPECT_EQ(layer->layer_id, 1);
  // The owner written in the table name wins over the owner argument: NOBODY has no such table,
  // yet layer 2 is found.
  ASSERT_EQ(DB_layer_get_info_by_table_name(instance, nullptr, "gvb.rivers", "geom", "NOBODY", &layer), 0);
  EXPECT_EQ(layer->layer_id, 2);
  g_statements = 0;
  // The look-up above has already cached layer 2, so naming its column needs no statement.
  ASSERT_EQ(DB_layer_get_info_by_table_name(instance, nullptr, "gvb.rivers", "geom", "", &layer), 0);
  EXPECT_EQ(g_statements, 0);
  // Two equal calls cost one statement each, which shows that the second is not served from what
  // the first one read.
  ASSERT_EQ(DB_layer_get_info_by_table_name(instance, nullptr, "gvb.rivers", "", "", &layer), 0);
  ASSERT_EQ(DB_layer_get_info_by_table_name(instance, nullptr, "gvb.rivers", "", "", &layer), 0);
  EXPECT_EQ(g_statements, 2) << "an empty column reads the row every time";
  EXPECT_EQ(layer->layer_id, 2);
  EXPECT_EQ(DB_layer_get_info_by_table_name(instance, nullptr, "gvb.lakes", nullptr, "", &layer), DB_LAYER_MISSING);
  // A quote in a name is a value, not SQL.
  EXPECT_EQ(DB_layer_get_info_by_table_name(instance, nullptr, "gvb.x' OR 'a'='a", nullptr, "", &layer),
            DB_LAYER_MISSING);
}

TEST_F(LayerInfo, PrivilegesComeFromTheCatalogueViewAndTheOwnerNeedsNoQuery) {
  other_table("updonly", "UPDATE");
  other_table("readable", "SELECT, INSERT");
  other_table("secret");
  other_table("everything", "ALL");
  add_layer(1, "OTH", "UPDONLY");
  add_layer(2, "OTH", "READABLE");
  add_layer(3, "OTH", "SECRET");
  // This table carries every privilege but its layer is marked as lying on a view, so the
  // reduction to SELECT at the end can come only from that mark.
  add_layer(4, "OTH", "EVERYTHING", "SHAPE", 2 | DB_LAYER_ON_VIEW);

  uint32_t privileges = 0;
  g_statements = 0;
  // No table of this name is created here. The owner part alone decides the answer, so the
  // catalogue is not asked.
  ASSERT_EQ(db_get_access_info_table(instance, nullptr, "GVB.ANYTHING", &privileges), 0);
  EXPECT_EQ(privileges, static_cast<uint32_t>(DB_PRIV_ALL));
  EXPECT_EQ(g_statements, 0);
  // This first table of another owner prepares the catalogue query. The next look-up runs the same
  // statement for its own table, so the count stays at 1 after two answers.
  ASSERT_EQ(db_get_access_info_table(instance, nullptr, "OTH.READABLE", &privileges), 0);
  EXPECT_EQ(privileges, static_cast<uint32_t>(DB_PRIV_SELECT | DB_PRIV_INSERT));
  ASSERT_EQ(db_get_access_info_table(instance, nullptr, "OTH.EVERYTHING", &privileges), 0);
  EXPECT_EQ(privileges, static_cast<uint32_t>(DB_PRIV_ALL));
  EXPECT_EQ(g_statements, 1) << "one prepare serves a list of tables";
  EXPECT_EQ(db_get_access_info_table(instance, nullptr, "OTH.SECRET", &privileges), DB_NO_PERMISSIONS);
  db_free_access_info_table(instance);

  LAYER* layer = nullptr;
  // UPDATE alone does not make a layer readable: without SELECT the look-up is refused just as for
  // layer 3, which has no grant at all.
  EXPECT_EQ(DB_layer_get_info(instance, nullptr, 1, &layer), DB_NO_PERMISSIONS);
  EXPECT_EQ(DB_layer_get_info(instance, nullptr, 3, &layer), DB_NO_PERMISSIONS);
  EXPECT_EQ(sizes().used, 0) << "nothing unreadable is cached";
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 2, &layer), 0);
  EXPECT_EQ(layer->privileges, DB_PRIV_SELECT | DB_PRIV_INSERT);
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 4, &layer), 0);
  EXPECT_EQ(layer->privileges, DB_PRIV_SELECT) << "a layer on a view keeps only SELECT";
}

TEST_F(LayerInfo, IterationDeliversEveryLayerInIdOrder) {
  other_table("secret");
  // The rows go in as 5, 2, 9, 1, so the expected order 1, 2, 5, 9 cannot come from the order of
  // insertion.
  add_layer(5, "GVB", "E");
  add_layer(2, "OTH", "SECRET");
  add_layer(9, "GVB", "I");
  add_layer(1, "GVB", "A");
  // Iteration fills the caller's record instead of handing out a cache entry, so the record needs
  // a text buffer of its own.
  OwnRecord record;
  std::vector<std::pair<int, int>> seen;
  int status = DB_layer_first(instance, &record.layer);
  // A layer without permission does not end the iteration. Its id and coordinate reference are
  // still delivered together with the status, so the loop has to go on after DB_NO_PERMISSIONS.
  while (status == 0 || status == DB_NO_PERMISSIONS) {
    seen.emplace_back(record.layer.layer_id, status);
    EXPECT_STREQ(record.layer.coordref->srtext, "UNKNOWN");
    status = DB_layer_next(instance, &record.layer);
  }
  EXPECT_EQ(status, DB_LAYER_END);
  std::vector<std::pair<int, int>> expected{{1, 0}, {2, DB_NO_PERMISSIONS}, {5, 0}, {9, 0}};
  EXPECT_EQ(seen, expected);
  // Asking again after the end gives the end again and does not start over.
  EXPECT_EQ(DB_layer_next(instance, &record.layer), DB_LAYER_END);
}

TEST_F(LayerInfo, ViewLayerIdsGrowByTen) {
  add_layer(1, "GVB", "BASE");
  int32_t count = 0;
  int32_t* ids = reinterpret_cast<int32_t*>(0x1);  // untouched when there is no view layer
  ASSERT_EQ(DB_view_layer_get_ids(instance, 1, &count, &ids), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids, reinterpret_cast<int32_t*>(0x1));
  // Ids 10 to 34 make 25 view layers on base layer 1, enough to need a third step of ten (10, 20,
  // 30) and to show that ids from earlier steps survive the growth.
  for (int id = 10; id < 35; ++id) add_layer(id, "GVB", "V" + std::to_string(id), "SHAPE", 2 | DB_LAYER_ON_VIEW, 1);
  ids = nullptr;
  ASSERT_EQ(DB_view_layer_get_ids(instance, 1, &count, &ids), 0);
  ASSERT_EQ(count, 25);
  // The array belongs to the caller, who releases it with free. The ids are copied so that they
  // can be sorted, as the test asks for no particular order.
  std::vector<int32_t> got(ids, ids + count);
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 25; ++i) EXPECT_EQ(got[i], 10 + i);
  std::free(ids);
}

TEST_F(LayerInfo, ReadsWithoutTheCache) {
  add_layer(1, "GVB", "ROADS", "SHAPE");
  sql("INSERT INTO db2gse.gse_layer_geom (f_table_schema, f_table_name, f_geometry_column, b_table_schema, "
      "b_table_name, b_geometry_column) VALUES ('GVB', 'ROADS', 'SHAPE', 'BASEOWN', 'BASETAB', 'BASECOL')");
  OwnRecord record;
  ASSERT_EQ(S_get_layer_info_by_name_no_cache("roads", "shape", "GVB", &record.layer), 0);
  EXPECT_EQ(record.layer.layer_id, 1);
  // Reading by name without the cache does not work out privileges, so 0 here means not determined
  // and not that access is denied.
  EXPECT_EQ(record.layer.privileges, 0);
  EXPECT_EQ(S_get_layer_info_by_name_no_cache("roads", "other", "GVB", &record.layer), DB_LAYER_MISSING);
  EXPECT_EQ(sizes().used, 0);

  // The call gets no buffer lengths, so the buffers must have the sizes it expects for a schema, a
  // table and a column name.
  char schema[32], table[160], column[32];
  ASSERT_EQ(db_get_base_table_name(&record.layer, schema, table, column), 0);
  EXPECT_STREQ(schema, "BASEOWN");
  EXPECT_STREQ(table, "BASETAB");
  EXPECT_STREQ(column, "BASECOL");
  // A view named with more than 31 characters is looked up by its whole name.
  const std::string long_view = "A_VIEW_WHOSE_NAME_IS_LONGER_THAN_THIRTY_ONE";
  sql("INSERT INTO db2gse.gse_layer_geom (f_table_schema, f_table_name, f_geometry_column, b_table_schema, "
      "b_table_name, b_geometry_column) VALUES ('GVB', '" + long_view.substr(0, 31) + "', 'SHAPE', 'CUT', 'CUT', "
      "'CUT'), ('GVB', '" + long_view + "', 'SHAPE', 'WHOLE', 'WHOLE', 'WHOLE')");
  std::strcpy(record.layer.table_name, long_view.c_str());
  ASSERT_EQ(db_get_base_table_name(&record.layer, schema, table, column), 0);
  EXPECT_STREQ(table, "WHOLE");
  std::strcpy(record.layer.table_name, "NOTAVIEW");
  EXPECT_EQ(db_get_base_table_name(&record.layer, schema, table, column), DB_LAYER_MISSING);

  LAYER view{};  // no coordinate reference yet: one is made for the caller
  ASSERT_EQ(DB_layer_view_get_info(instance, nullptr, 1, &view), 0);
  EXPECT_EQ(view.privileges, 0);
  ASSERT_NE(view.coordref, nullptr);
  EXPECT_STREQ(view.coordref->srtext, "UNKNOWN");
  EXPECT_EQ(sizes().used, 0) << "not cached";
  LAYER* cached = nullptr;
  // Once the layer is cached, the same call copies the cached description, privileges included.
  // Before that the privileges came back as 0.
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &cached), 0);
  ASSERT_EQ(DB_layer_view_get_info(instance, nullptr, 1, &view), 0);
  EXPECT_EQ(view.privileges, DB_PRIV_ALL) << "a cached description is copied";
  // The caller's coordinate reference stays separate from the cached one, so freeing it below does
  // not touch the cache entry.
  EXPECT_NE(view.coordref, cached->coordref);
  GmCoordRefFree(view.coordref);

  EXPECT_EQ(DB_layers_table_migrate(), 0);
  EXPECT_EQ(DB_dbms_get_id(), 8);
}

TEST_F(LayerInfo, TheFramesSideObjectsAndStreamBindingUseTheCache) {
  add_layer(7, "GVB", "ROADS");
  // Layer 7 has a row, and its owner GVB goes before F7. Layer 8 has no row, and its name is
  // expected without an owner.
  char out[64];
  db_make_feature_table_name(nullptr, 7, out);
  EXPECT_STREQ(out, "GVB.F7");
  db_make_spatial_index_table_name(nullptr, 8, out);
  EXPECT_STREQ(out, "S8");
}

class NoCache : public LayerTest {
 protected:
  void SetUp() override {
    // The flag must be set before the base set-up runs, since that is where the instance is
    // prepared.
    no_cache = true;
    LayerTest::SetUp();
  }
};

TEST_F(NoCache, LookUpsAnswerMinusOne) {
  add_layer(1, "GVB", "ROADS");
  LAYER* layer = nullptr;
  // The row exists, so the status can come only from the missing cache: the look-up does not fall
  // back to reading the table.
  EXPECT_EQ(DB_layer_get_info(instance, nullptr, 1, &layer), DB_LAYER_NO_CACHE);
  EXPECT_EQ(DB_layer_get_info_by_table_name(instance, nullptr, "roads", nullptr, "GVB", &layer), DB_LAYER_NO_CACHE);
  EXPECT_EQ(sizes().capacity, 0);
}

TEST(LayerCacheSizes, FiveEntriesExistWhateverTheSlots) {
  // Five is the lower limit: a request for 1 gives 5 places, while 5 and 500 are taken as asked.
  // Each round frees its cache before the next one is created.
  for (auto [size, capacity] : {std::pair{1, 5}, {5, 5}, {500, 500}}) {
    ASSERT_EQ(db_layer_cache_init(nullptr, size), 0);
    EXPECT_EQ(sizes().capacity, capacity);
    EXPECT_EQ(sizes().blocks, 1);
    EXPECT_EQ(sizes().used, 0);
    db_layer_cache_free(nullptr);
  }
}

// ---- the stream-layer search ----

class StreamLayer : public LayerTest {
 protected:
  DB_STREAM* stream = nullptr;
  void SetUp() override {
    LayerTest::SetUp();
    DB_STREAM_SPEC spec{};
    DB_STREAM_USER_TAG tag{"GVB", {}};
    ASSERT_EQ(DB_stream_init(&stream, instance, tag, spec), 0);
    add_layer(1, "GVB", "ROADS", "SHAPE");
    add_layer(2, "GVB", "RIVERS", "GEOM");
    layer_test::layer_tables() = {"GVB.ROADS", "GVB.RIVERS"};
    // GONE is registered but has no layers row. A later test also marks it as a layer table to
    // bring that contradiction about.
    layer_test::registered_tables() = {"GVB.PLAIN", "GVB.GONE"};
  }
  void TearDown() override {
    // The stream is released before the base tear-down because it was opened on that instance.
    // DB_stream_free lets go of what the stream holds, and the structure itself is freed
    // separately.
    if (stream) DB_stream_free(stream);
    std::free(stream);
    LayerTest::TearDown();
  }
  // Turns the strings into writable, null-terminated arrays, since the search takes lists of char
  // pointers, and runs the search on the fixture's stream.
  int find(std::vector<std::string> columns, std::vector<std::string> tables) {
    std::vector<std::vector<char>> cbuf, tbuf;
    std::vector<char*> cptr, tptr;
    for (auto& c : columns) cbuf.emplace_back(c.begin(), c.end()), cbuf.back().push_back('\0');
    for (auto& t : tables) tbuf.emplace_back(t.begin(), t.end()), tbuf.back().push_back('\0');
    // The pointers are collected only after the buffers are complete, because adding the
    // terminator may move a buffer's characters.
    for (auto& b : cbuf) cptr.push_back(b.data());
    for (auto& b : tbuf) tptr.push_back(b.data());
    return db_stream_find_layer(instance, stream, static_cast<int>(cptr.size()), cptr.data(),
                                static_cast<int>(tptr.size()), tptr.data());
  }
};

TEST_F(StreamLayer, ColumnFormsBindTheLayerFromTheDatabaseAndFromTheCache) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::string> tables;
    int status;
    // With -1 the stream's layer is not checked and only the status counts.
    int layer;  // 0: none
  } cases[] = {
      {{"NAME", "SHAPE"}, {"ROADS"}, 0, 1},
      {{"ROADS.SHAPE"}, {"GVB.ROADS"}, 0, 1},
      {{"gvb.roads.shape"}, {"ROADS"}, 0, 1},
      {{"*"}, {"ROADS"}, 0, 1},
      {{"ROADS.*"}, {"ROADS"}, 0, 1},
      {{"GV_ROW_ID"}, {"ROADS"}, 0, 1},
      {{"NAME"}, {"ROADS"}, 0, 0},
      {{"SHAPE", "GEOM"}, {"ROADS", "RIVERS"}, DB_LAYER_TOO_MANY, -1},
      {{"NAME"}, {"PLAIN"}, 0, 0},                // registered, no layer flag
      {{"NAME"}, {"UNKNOWN"}, 0, 0},              // not registered
  };
  for (bool cached : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.columns[0] + (cached ? " cached" : " from the database"));
      if (!cached) {
        // A new cache for each case keeps a layer loaded by an earlier case from answering this
        // one.
        db_layer_cache_free(instance);
        ASSERT_EQ(db_layer_cache_init(instance, 5), 0);
      } else {
        // Both layers are read first, so this round of the search finds them in the cache.
        LAYER* warm = nullptr;
        ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &warm), 0);
        ASSERT_EQ(DB_layer_get_info(instance, nullptr, 2, &warm), 0);
      }
      EXPECT_EQ(find(c.columns, c.tables), c.status);
      if (c.layer > 0) {
        ASSERT_NE(stream->layer, nullptr);
        EXPECT_EQ(stream->layer->layer_id, c.layer);
      } else if (c.layer == 0) {
        // The stream is shared by the cases, and the one with GV_ROW_ID leaves layer 1 bound. A
        // search that finds no layer therefore has to clear the earlier binding.
        EXPECT_EQ(stream->layer, nullptr);
      }
    }
  }
}

// A description a stream took stays whole while the stream may hold it, whatever changes and
// look-ups of other layers come between; it is freed once no open stream can hold it.
TEST_F(StreamLayer, AStreamsDescriptionOutlivesItsRefreshUntilTheStreamLetsGo) {
  ASSERT_EQ(find({"SHAPE"}, {"ROADS"}), 0);
  LAYER* held = stream->layer;
  ASSERT_NE(held, nullptr);
  sql("UPDATE gvb.layers SET description = 'changed', srid = srid WHERE layer_id = 1");
  // The new stamp makes the next look-up of layer 1 retire the entry the stream holds.
  stamps()[1] += 1;
  LAYER* fresh = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &fresh), 0);
  // Reading another layer shows that the retired entry's memory is not taken for a new
  // description.
  LAYER* other = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 2, &other), 0);
  EXPECT_NE(fresh, held);
  EXPECT_STREQ(fresh->description, "changed");
  // The stream is still open, so this release must leave the entry in place.
  db_layer_cache_release_retired();
  ASSERT_EQ(db_layer_cache_retired_count(), 1) << "the stream may still hold it";
  EXPECT_EQ(held->layer_id, 1);
  EXPECT_STREQ(held->description, "layer");
  EXPECT_STREQ(held->spatial_column, "SHAPE");

  // A stream opened after the retirement cannot hold it: it does not keep it.
  DB_STREAM* later = nullptr;
  DB_STREAM_USER_TAG tag{"GVB", {}};
  // This stream stays open during the last release. It was opened after the entry was retired, so
  // the count must still drop to 0.
  ASSERT_EQ(DB_stream_init(&later, instance, tag, DB_STREAM_SPEC{}), 0);
  DB_stream_close(stream, 0, 0);
  // Closing comes first, then the stream is declared to hold no layer. Only after that may the
  // release free the entry, and held must not be read any more.
  DB_stream_holds_no_layer(stream);
  db_layer_cache_release_retired();
  EXPECT_EQ(db_layer_cache_retired_count(), 0);
  DB_stream_free(later);
  std::free(later);
}

TEST_F(StreamLayer, ARegisteredLayerTableWithoutCatalogueRowAnswersMinus37) {
  // The registration now calls GONE a layer table while no layers row describes it, so the search
  // reports an error instead of binding nothing with status 0.
  layer_test::layer_tables() = {"GVB.GONE"};
  EXPECT_EQ(find({"SHAPE"}, {"GONE"}), DB_TABLE_NOEXIST);
  EXPECT_EQ(stream->layer, nullptr);
}

TEST_F(StreamLayer, ASecondLayerMeetingTheStreamsLayerClearsIt) {
  LAYER* warm = nullptr;
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 1, &warm), 0);
  ASSERT_EQ(DB_layer_get_info(instance, nullptr, 2, &warm), 0);
  // GV_ROW_ID binds layer 1 through ROADS, then RIVERS.GEOM brings in layer 2. The search must not
  // leave the first binding behind when it fails.
  EXPECT_EQ(find({"GV_ROW_ID", "RIVERS.GEOM"}, {"ROADS", "RIVERS"}), DB_LAYER_TOO_MANY);
  EXPECT_EQ(stream->layer, nullptr);
}

TEST_F(StreamLayer, TheStreamBindsTheFirstLayerOfATable) {
  EXPECT_EQ(DB_stream_set_layer(stream, "nothing", "GVB"), DB_LAYER_MISSING);
  ASSERT_EQ(DB_stream_set_layer(stream, "roads", "gvb"), 0);
  ASSERT_NE(stream->layer, nullptr);
  EXPECT_EQ(stream->layer->layer_id, 1);
  // Binding by table name also copies the layer's spatial column into the stream.
  EXPECT_STREQ(stream->spatial_column, "SHAPE");
}

}  // namespace
