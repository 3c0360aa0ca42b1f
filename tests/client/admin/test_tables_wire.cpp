// What the table, layer, registration and name calls put on the wire and how they take the
// answers, against a scripted server: request forms by release, the layer-list cache and its
// stamps, the shape-attribute name templates, the naming rules and constraint refusals.
#include <cstring>
#include <string>

#include "client/admin/tables_fixture.h"

namespace {

using tables_test::ScriptedListener;
using tables_test::ScriptedTables;
using Handlers = std::map<int32_t, ScriptedTables::Handler>;

// layer_list_server numbers its layers from 11, so the second layer of a list of two has id 11 + 1
// = 12.
constexpr int32_t kSecondLayerId = 12;

// Each test gives start() a map from command number to handler, makes GV_ calls on the connection
// c, and compares the command list from finish() with the requests it expects, in order. A call
// refused in the client shows up there as a command that is missing. Handlers must read a
// request's fields in the order they are sent and then write the answer the call waits for.
class TablesWire : public ScriptedTables {
 protected:
  // A table and an index name, then the rest of a create-index request.
  static Handler create_index(bool long_list, std::string* columns) {
    // Both captures are copies because the handler runs after create_index has returned. The
    // string behind columns belongs to the test and must outlive the server's use of it.
    return [long_list, columns](ScriptedListener& l) {
      EXPECT_EQ(text(l), "parcels");
      *columns = long_list ? dynamic_text(l) : text(l);
      // The 1 and the 0 are the two numbers that both callers pass right after the column list, so
      // they must stay the same here and in the calls.
      EXPECT_EQ(long_value(l), 1);
      EXPECT_EQ(long_value(l), 0);
      EXPECT_EQ(text(l), "parcels_ix");
      EXPECT_EQ(text(l), "");
      l.answer(0);
    };
  }
};

// One command serves both operations: the truncation sends 0 as its last long and the deletion
// sends 1. With the truncation called first, drops ends as {0, 1}.
TEST_F(TablesWire, DeleteAndTruncateDifferOnlyInTheirLastLongAndANewServerTakesALongIndexList) {
  std::vector<int32_t> drops;
  std::string columns;
  const auto table_delete = [&](ScriptedListener& l) {
    EXPECT_EQ(text(l), "parcels");
    drops.push_back(long_value(l));
    l.answer(0);
  };
  start({{CH_CMD_TableDelete, table_delete}, {CH_CMD_TableCreateLongIndex, create_index(true, &columns)}});
  // A fatal assertion inside start() returns only from start(), so the test has to stop itself
  // before it uses a connection that may not be there.
  if (HasFatalFailure()) return;
  ASSERT_EQ(GV_table_truncate(c, "parcels"), 0);
  ASSERT_EQ(GV_table_delete(c, "parcels"), 0);
  // The list has 46 characters, more than the 33 that the older server's test below sees refused,
  // so it proves that the long request carries it whole.
  const std::string list = "owner_name,parcel_number,street_address,zoning";
  ASSERT_EQ(GV_table_create_index(c, "parcels", list.c_str(), 1, 0, "parcels_ix", nullptr), 0);
  EXPECT_EQ(finish(), (std::vector<int32_t>{CH_CMD_TableDelete, CH_CMD_TableDelete, CH_CMD_TableCreateLongIndex}));
  EXPECT_EQ(drops, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(columns, list);
}

TEST_F(TablesWire, AnOlderServerTakesTheShortIndexRequestAndNoLongerList) {
  std::string columns;
  // The second argument makes the server answer as an older release. That choice alone turns the
  // same client call into the short request, whose list the handler reads with text() instead of
  // dynamic_text().
  start({{CH_CMD_TableCreateIndex, create_index(false, &columns)}}, 81000);
  if (HasFatalFailure()) return;
  // Refused in the client: finish() below reports a single create-index command, the one for
  // "owner_name", and columns holds that list only.
  EXPECT_EQ(GV_table_create_index(c, "parcels", std::string(33, 'c').c_str(), 1, 0, "parcels_ix", nullptr), -66);
  ASSERT_EQ(GV_table_create_index(c, "parcels", "owner_name", 1, 0, "parcels_ix", nullptr), 0);
  EXPECT_EQ(finish(), (std::vector<int32_t>{CH_CMD_TableCreateIndex}));
  EXPECT_EQ(columns, "owner_name");
}

// A column named by a text of its own may have 32 characters, as a column definition's may.
TEST_F(TablesWire, AColumnOfThirtyTwoCharactersIsDroppedByItsName) {
  const std::string wide(32, 'W');
  std::string sent;
  start({{CH_CMD_TableDropColumn, [&](ScriptedListener& l) {
            EXPECT_EQ(text(l), "parcels");
            sent = text(l);
            l.answer(0);
          }}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(GV_table_drop_column(c, "parcels", wide.c_str()), 0);
  // With 33 characters the name is one past the limit and gets -56. Nothing is sent for it, which
  // is why only one drop command is expected.
  EXPECT_EQ(GV_table_drop_column(c, "parcels", (wide + "W").c_str()), -56);
  EXPECT_EQ(finish(), (std::vector<int32_t>{CH_CMD_TableDropColumn}));
  EXPECT_EQ(sent, wide);
}

TEST_F(TablesWire, AModifiedLockWithoutAnEnvelopeSendsTheWholePlane) {
  std::vector<double> sent;
  start({{CH_CMD_ModifyAreaLock, [&](ScriptedListener& l) {
            EXPECT_EQ(text(l), "parcels");
            EXPECT_EQ(text(l), "shape");
            EXPECT_EQ(long_value(l), 2);
            for (int i = 0; i < 4; ++i) sent.push_back(double_value(l));
            l.answer(0);
          }}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(GV_layer_modify_lock(c, "parcels", "shape", 2, nullptr), 0);
  finish();
  // The order matters as much as the values: the larger pair comes first and the zeros last, so
  // sorting the numbers into an ascending box would change the request.
  EXPECT_EQ(sent, (std::vector<double>{2147483647.0, 2147483647.0, 0.0, 0.0}));
}

// The layer list's server: each request 75 answers the next stamp, each request 8 the next
// answer (a status, or a list of that many layers).
Handlers layer_list_server(std::vector<int32_t> stamps, std::vector<int32_t> answers) {
  // The counters sit behind shared pointers because the handlers are copied into the map and again
  // when a test passes it on. Every copy then advances the same position in the script, and the
  // lambdas need not be mutable.
  auto stamp = std::make_shared<size_t>(0), answer = std::make_shared<size_t>(0);
  // The stamp's answer is the bare number with no status before it, unlike the list's answer. The
  // at() throws if a test causes more requests than it scripted, so an unexpected extra request
  // cannot pass unnoticed.
  return {{CH_CMD_LayersTableLastModified,
           [=](ScriptedListener& l) { CH_write_long(l.channel, stamps.at((*stamp)++)); }},
          {CH_CMD_GetAllFeatureTypes, [=](ScriptedListener& l) {
             const int32_t n = answers.at((*answer)++);
             // A negative entry is sent as a status alone, with no count or layers after it. Zero
             // or more is a count.
             if (n < 0) {
               l.answer(n);
               return;
             }
             std::vector<LAYER> layers(n);
             for (int32_t i = 0; i < n; ++i) {
               layers[i].layer_id = 11 + i;
               std::snprintf(layers[i].table_name, sizeof layers[i].table_name, "layer%d", i + 1);
               std::strcpy(layers[i].spatial_column, "shape");
               layers[i].layer_config = 0x10 | 0x1000000;
             }
             // The client reads the status, then the count, then that many layers, so these writes
             // must keep their order.
             CH_write_long(l.channel, 0);
             CH_write_long(l.channel, n);
             CH_write_layer_list(l.channel, layers.data(), n);
           }}};
}

TEST_F(TablesWire, TheLayerListIsFetchedOnlyWhenItsStampMovesAndAFailedFetchKeepsTheOldList) {
  // Six listings use the six stamps. Stamp 0 fetches nothing, the first 7 fetches one layer, the
  // second 7 is served from the cache, 9 fetches and gets -51, 7 is served from the cache again,
  // and the last 9 fetches two layers. The failed fetch must not record stamp 9 as cached, or the
  // last listing would return the old single layer.
  start(layer_list_server({0, 7, 7, 9, 7, 9}, {1, -51, 2}));
  if (HasFatalFailure()) return;
  GV_LAYERINFO** list = nullptr;
  int32_t count = -1;
  ASSERT_EQ(GV_layer_get_info_list(c, &list, &count), 0);
  EXPECT_EQ(count, 0) << "stamp 0 on an empty cache: no layers";
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(GV_layer_get_info_list(c, &list, &count), 0);
  ASSERT_EQ(count, 1);
  GV_LAYERINFO** second = nullptr;
  ASSERT_EQ(GV_layer_get_info_list(c, &second, &count), 0) << "same stamp: the cached list";
  ASSERT_EQ(count, 1);
  EXPECT_NE(second[0], list[0]);
  EXPECT_NE(second[0]->coordref, list[0]->coordref) << "each copy has references of its own";
  EXPECT_STREQ(second[0]->table_name, "layer1");
  // Each listing hands out a copy the caller owns, so both are freed separately. The cache is
  // untouched by this, as the later listing at stamp 7 still finds its layer.
  GV_layer_free_info_list(1, list);
  GV_layer_free_info_list(1, second);
  EXPECT_EQ(GV_layer_get_info_list(c, &list, &count), -51) << "a new stamp whose fetch fails";
  ASSERT_EQ(GV_layer_get_info_list(c, &list, &count), 0) << "the old stamp again: the old cache";
  ASSERT_EQ(count, 1);
  GV_layer_free_info_list(count, list);
  ASSERT_EQ(GV_layer_get_info_list(c, &list, &count), 0) << "the new stamp is fetched again";
  ASSERT_EQ(count, 2);
  int32_t id = 0;
  ASSERT_EQ(GV_layerinfo_get_id(list[1], &id), 0);
  EXPECT_EQ(id, kSecondLayerId);
  GV_layer_free_info_list(count, list);
  const int32_t stamp = CH_CMD_LayersTableLastModified, fetch = CH_CMD_GetAllFeatureTypes;
  EXPECT_EQ(finish(), (std::vector<int32_t>{stamp, stamp, fetch, stamp, stamp, fetch, stamp, stamp, fetch}));
}

// Another database has layers of its own: after a switch (refused by the server or not) the
// next listing fetches the list even when the stamp is the one the cache was fetched at.
TEST_F(TablesWire, ADatabaseSwitchDropsTheCachedLayerList) {
  // The stamp stays at 7 throughout, so only the switches can cause the second and third fetch.
  // The layer counts 1, 2, 1 differ from one fetch to the next, which shows a stale list at once.
  Handlers handlers = layer_list_server({7, 7, 7, 7}, {1, 2, 1});
  std::vector<std::string> databases;
  handlers[CH_CMD_DatabaseUse] = [&](ScriptedListener& l) {
    databases.push_back(text(l));
    // The name is pushed before the size is tested, so size 1 means the first switch, which
    // succeeds; the second is answered -51.
    l.answer(databases.size() == 1 ? 0 : -51);
  };
  start(handlers);
  if (HasFatalFailure()) return;
  GV_LAYERINFO** list = nullptr;
  int32_t count = -1;
  ASSERT_EQ(GV_layer_get_info_list(c, &list, &count), 0);
  GV_layer_free_info_list(count, list);
  ASSERT_EQ(GV_database_use(c, "other"), 0);
  ASSERT_EQ(GV_layer_get_info_list(c, &list, &count), 0);
  EXPECT_EQ(count, 2) << "the other database's list";
  GV_layer_free_info_list(count, list);
  EXPECT_EQ(GV_database_use(c, "third"), -51);
  ASSERT_EQ(GV_layer_get_info_list(c, &list, &count), 0);
  // A cache kept after the refused switch would still give 2 here; the 1 comes from a third fetch.
  EXPECT_EQ(count, 1);
  GV_layer_free_info_list(count, list);
  // A null name is refused in the client, so the command list holds two switches, not three.
  EXPECT_EQ(GV_database_use(c, nullptr), -65);
  const int32_t stamp = CH_CMD_LayersTableLastModified, fetch = CH_CMD_GetAllFeatureTypes, use = CH_CMD_DatabaseUse;
  EXPECT_EQ(finish(), (std::vector<int32_t>{stamp, fetch, use, stamp, fetch, use, stamp, fetch}));
  EXPECT_EQ(databases, (std::vector<std::string>{"other", "third"}));
}

TEST_F(TablesWire, ShapeAttributeTemplatesOnlyEverNameTheColumn) {
  // The index is the attribute number the caller passes, 0 to 13. Entries not replaced below keep
  // the plain column template.
  std::vector<std::string> templates(14, "%s_attr");
  templates[2] = "%s_minx";
  // The %n stands before a valid %s, so a check that merely looks for %s would accept it. The
  // template is text from the server and must not be used as a printf format, where %n writes
  // through an argument.
  templates[3] = "x%n%s";
  templates[4] = "";
  templates[5] = "100%";
  templates[13] = "GV_ROW_ID%d";
  int32_t resolved = -1;
  start({{CH_CMD_LayerShapeAttributeName,
          [&](ScriptedListener& l) {
            CH_write_long(l.channel, 0);
            // This second long is the names mode. With 0 the count and the templates follow; with
            // 1, as in the next test, the answer ends here.
            CH_write_long(l.channel, 0);
            CH_write_long(l.channel, static_cast<int32_t>(templates.size()));
            for (const std::string& t : templates) CH_write_dynamic_string(l.channel, t.c_str());
          }},
         {CH_CMD_LayerShapeAttrNameResolve, [&](ScriptedListener& l) {
            EXPECT_EQ(text(l), "parcels");
            EXPECT_EQ(text(l), "shape");
            resolved = long_value(l);
            CH_write_long(l.channel, 0);
            CH_write_dynamic_string(l.channel, "EMINY_OF_SHAPE");
          }}});
  if (HasFatalFailure()) return;
  char name[300];
  ASSERT_EQ(GV_layer_shape_attribute_name(c, "parcels", "shape", 2, name), 0);
  EXPECT_STREQ(name, "shape_minx");
  EXPECT_EQ(GV_layer_shape_attribute_name(c, "parcels", "shape", 3, name), -10) << "a % that is not the column";
  EXPECT_EQ(GV_layer_shape_attribute_name(c, "parcels", "shape", 5, name), -10) << "a lone % at the end";
  // The %d here is accepted although other stray % signs give -10, because this template is copied
  // and not expanded.
  ASSERT_EQ(GV_layer_shape_attribute_name(c, "parcels", "shape", 13, name), 0);
  EXPECT_STREQ(name, "GV_ROW_ID%d") << "a row-id template is the name as it stands";
  ASSERT_EQ(GV_layer_shape_attribute_name(c, "parcels", "shape", 4, name), 0);
  EXPECT_STREQ(name, "EMINY_OF_SHAPE");
  EXPECT_EQ(resolved, 4);
  // Five calls lead to one request for the templates, so the client keeps them. Only attribute 4
  // needs the second request, which passes its number on.
  EXPECT_EQ(finish(),
            (std::vector<int32_t>{CH_CMD_LayerShapeAttributeName, CH_CMD_LayerShapeAttrNameResolve}));
}

TEST_F(TablesWire, NamesModeOneIsColumnDotAttributeWithoutAskingAgain) {
  start({{CH_CMD_LayerShapeAttributeName, [](ScriptedListener& l) {
            CH_write_long(l.channel, 0);
            CH_write_long(l.channel, 1);
          }}});
  if (HasFatalFailure()) return;
  char name[100];
  ASSERT_EQ(GV_layer_shape_attribute_name(c, "parcels", "shape", 13, name), 0);
  EXPECT_STREQ(name, "shape.fid");
  // The second name is built from the mode remembered from the first call, so the server sees one
  // request for both.
  ASSERT_EQ(GV_layer_shape_attribute_name(c, "parcels", "shape", 0, name), 0);
  EXPECT_STREQ(name, "shape.numofpts");
  EXPECT_EQ(finish(), (std::vector<int32_t>{CH_CMD_LayerShapeAttributeName}));
}

Handlers db2_rules() {
  return {{CH_CMD_DbmsQualifyRules, [](ScriptedListener& l) {
             CH_write_long(l.channel, 0);
             CH_write_long(l.channel, 0x3f);
             CH_write_string(l.channel, "...");
           }}};
}

TEST_F(TablesWire, QualifiedNamesFollowTheDatabaseRulesAskedForOnce) {
  start(db2_rules());
  if (HasFatalFailure()) return;
  // Blanks around a part are trimmed, as " own " becomes "own", and a null part disappears
  // together with its dot: a null database gives "own.tab.col".
  const struct {
    const char *database, *owner, *table, *column, *name;
  } builds[] = {{"db", "own", "tab", nullptr, "db.own.tab"},
                {nullptr, "own", "tab", "col", "own.tab.col"},
                {" db ", " own ", " tab ", nullptr, "db.own.tab"},
                {"db", "", "tab", nullptr, "tab"},
                {"db", "own", "", "col", "col"},
                {"db", "own", "tab", "col", "db.own.tab.col"}};
  char name[300];
  for (const auto& k : builds) {
    ASSERT_EQ(GV_table_make_qualified_name(c, k.database, k.owner, k.table, k.column, name), 0);
    EXPECT_STREQ(name, k.name);
  }
  // The flag says whether the last part is a column: "own.tab.col" with 1 ends in column "col",
  // while "db.own.tab" with 0 starts with a database. A double dot stays inside the column name,
  // as in "shape..xmin". A 32-character column or owner, a 160-character table and a fourth part
  // without the flag each give -66.
  const struct {
    std::string name;
    int column_flag;
    int status;
    const char *database, *owner, *table, *column;
  } parses[] = {{"own.tab.col", 1, 0, "", "own", "tab", "col"},
                {"db.own.tab", 0, 0, "db", "own", "tab", "-"},
                {"tab", 0, 0, "", "", "tab", "-"},
                {"shape..xmin", 1, 0, "-", "-", "-", "shape..xmin"},
                {"own.tab.shape..xmin", 1, 0, "", "own", "tab", "shape..xmin"},
                {"own.tab." + std::string(32, 'c'), 1, -66, "", "", "", ""},
                {"db." + std::string(32, 'o') + ".tab", 0, -66, "", "", "", ""},
                {"own." + std::string(160, 't'), 0, -66, "", "", "", ""},
                {"a.b.c.d", 0, -66, "", "", "", ""}};
  for (const auto& k : parses) {
    SCOPED_TRACE(k.name);
    // The buffers are set to "-" anew for each name, so an expected "-" means that the call left
    // that output alone. No refused row expects one: a refusal overwrites all four.
    char database[300] = "-", owner[300] = "-", table[300] = "-", column[300] = "-";
    ASSERT_EQ(GV_table_parse_qualified_name(c, k.name.c_str(), database, owner, table, column, k.column_flag), k.status);
    EXPECT_STREQ(database, k.database);
    EXPECT_STREQ(owner, k.owner);
    EXPECT_STREQ(table, k.table);
    EXPECT_STREQ(column, k.column);
  }
  // Six builds and nine parses share a single request for the rules.
  EXPECT_EQ(finish(), (std::vector<int32_t>{CH_CMD_DbmsQualifyRules}));
}

TEST_F(TablesWire, AKeyOnAMultiversionTableIsRefusedWithoutAnySql) {
  start({{CH_CMD_RegistrationGetByName, [](ScriptedListener& l) {
            EXPECT_EQ(text(l), "parcels");
            REGISTRATION r{};
            r.registration_id = 5;
            // The server's answer spells the table and the column in upper case while the caller
            // uses lower case, so the refusal does not depend on matching case.
            std::strcpy(r.table_name, "PARCELS");
            std::strcpy(r.rowid_column, "OBJECTID");
            r.object_flags = 0x1 | 0x2 | 0x8;
            r.minimum_id = 1;
            CH_write_long(l.channel, 0);
            CH_write_registration(l.channel, &r);
          }}});
  if (HasFatalFailure()) return;
  char* columns[] = {const_cast<char*>("objectid")};
  // The refusal rests on the registration alone: its lookup is the one request sent.
  EXPECT_EQ(GV_table_create_primarykey_constraint(c, "parcels", 1, columns, "parcels_pk", "DEFAULTS"), -326);
  EXPECT_EQ(finish(), (std::vector<int32_t>{CH_CMD_RegistrationGetByName})) << "no stream is made";
}

}  // namespace
