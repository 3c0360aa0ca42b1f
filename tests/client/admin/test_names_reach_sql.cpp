// A name means one object: the system's own objects of a table (its layer's trigger and the
// function made for it) are found by their table and schema, so another user's trigger named
// like them holds nothing of hers; a name the name rules accept is made and found as that name
// (reserved words, a digit after the owner's point, 63 bytes), one the database would cut or a
// column name the rules would split is refused before anything is made; and a bare name is the
// connecting user's whatever his session's search path says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::TwoRoads;
using two_roads::connection_text;
using two_roads::folded;
using two_roads::literal;

#define USER_SQL(text) svrsys_test::pg_as(user_role(), user_password(), database, (text))
#define SUPER_SQL(text) svrsys_test::pg_super(database, (text))

class NamesReachSql : public TwoRoads {
 protected:
  // The table rows of a schema (a role's name) whose names begin so, and the registrations and
  // layers of an owner (upper case) whose table names begin so: "tables/registrations/layers".
  std::string made(const std::string& role, const std::string& prefix) {
    const std::string like = literal(prefix + "%");
    return SUPER_SQL("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = " +
                     literal(role) + " AND c.relkind IN ('r', 'v') AND c.relname LIKE " + folded(like)) +
           "/" +
           SUPER_SQL("SELECT count(*) FROM gvb.table_registry WHERE owner = " + literal(svrsys_test::upper(role)) +
                     " AND table_name LIKE " + like) +
           "/" +
           SUPER_SQL("SELECT count(*) FROM gvb.layers WHERE owner = " + literal(svrsys_test::upper(role)) +
                     " AND table_name LIKE " + like);
  }
  // Every trigger and function of a schema, with the table each trigger is on.
  std::string routines_of(const std::string& role) {
    return SUPER_SQL("SELECT coalesce(string_agg(x, ',' ORDER BY x), '') FROM (SELECT t.tgname || ' on ' || "
                     "c.oid::regclass::text || ' calls ' || t.tgfoid::regprocedure::text AS x FROM pg_trigger t JOIN "
                     "pg_class c ON c.oid = t.tgrelid WHERE NOT t.tgisinternal AND c.relnamespace = " +
                     literal(role) + "::regnamespace UNION ALL SELECT p.oid::regprocedure::text FROM pg_proc p WHERE "
                     "p.pronamespace = " + literal(role) + "::regnamespace) s");
  }
};

// M, with nothing but his schema, puts a trigger named sc_upd_casc_<n> on a table of his, with a
// function of his, for every layer id the instance has given and for the next 20. A, on each
// road, makes a table with a layer (its id one of them), fills it, deletes it: 0, her table,
// registration, layer and the trigger's function gone; makes it and its layer again: 0; the
// administrator deletes it: 0, the same; she makes it a third time and deletes it. M's triggers
// and functions stay as they were throughout.
TEST_F(NamesReachSql, AnothersTriggersNamedAfterHerNextLayersHoldNothingOfHers) {
  const std::string m = add_other_role("m_trig_");
  const std::string a = user_role(), her_owner = svrsys_test::upper(a);
  const int first_free = std::stoi(SUPER_SQL("SELECT coalesce(max(layer_id), 0) + 1 FROM gvb.layers"));
  std::string plant = "CREATE TABLE " + m + ".decoy (n integer, shape integer); CREATE FUNCTION " + m +
                      ".noted() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;";
  for (int id = 1; id < first_free + 20; ++id)
    plant += " CREATE TRIGGER sc_upd_casc_" + std::to_string(id) + " AFTER UPDATE ON " + m +
             ".decoy FOR EACH ROW EXECUTE FUNCTION " + m + ".noted(); CREATE FUNCTION " + m + ".sc_upd_casc_" +
             std::to_string(id) + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;";
  svrsys_test::pg_as(folded(m), "pw-" + m, database, plant);
  const std::string his = routines_of(folded(m));
  ASSERT_NE(his.find("sc_upd_casc_" + std::to_string(first_free + 19) + " on "), std::string::npos) << his;

  auto her_layer_made = [&](GV_CONNECTION* c) {
    auto columns = numbered_columns();
    EXPECT_EQ(GV_table_create(c, "CASC", 2, columns.data(), nullptr), 0) << connection_text(c);
    const int32_t layer = create_layer(c, "CASC");
    EXPECT_GT(layer, 0) << connection_text(c);
    EXPECT_LT(layer, first_free + 20) << "a layer id M planted a trigger for";
    EXPECT_EQ(write_point(c, "CASC", 2), 0) << connection_text(c);
    EXPECT_EQ(made(a, "CASC"), "1/1/1");
    EXPECT_NE(routines_of(a).find("sc_upd_casc_" + std::to_string(layer) + "()"), std::string::npos)
        << "her layer's own trigger function, in her schema: " << routines_of(a);
    return layer;
  };
  auto all_of_hers_gone = [&] {
    EXPECT_EQ(made(a, "CASC"), "0/0/0");
    EXPECT_EQ(routines_of(a), "") << "nothing the system made for her table is left";
    EXPECT_EQ(routines_of(folded(m)), his) << "his triggers and functions stay";
  };
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "directly" : "through the listener");
    GV_CONNECTION* hers = connect(direct);
    ASSERT_NE(hers, nullptr);
    her_layer_made(hers);
    EXPECT_EQ(GV_table_delete(hers, "CASC"), 0) << connection_text(hers);
    all_of_hers_gone();

    her_layer_made(hers);
    GV_CONNECTION* admin = connect(direct, true);
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(GV_table_delete(admin, (her_owner + ".CASC").c_str()), 0) << connection_text(admin);
    all_of_hers_gone();

    her_layer_made(hers);
    EXPECT_EQ(GV_table_delete(hers, "CASC"), 0) << connection_text(hers);
    all_of_hers_gone();
    disconnect_all();
  }
}

// The administrator's deletion of her table with a layer that she dropped in SQL first takes what
// is left of it (its registration, its layer, the function of its trigger in her schema): 0. Her
// multiversioned table and her table with a raster column, whose side tables are hers to drop, are
// refused with -25 and a text saying so, and nothing of them goes; she deletes them herself. On
// each road.
TEST_F(NamesReachSql, TheAdministratorsDeletionOfHerTableTakesItsLeftoversOrSaysWhyNot) {
  const std::string a = user_role(), her_owner = svrsys_test::upper(a);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "directly" : "through the listener");
    GV_CONNECTION* hers = connect(direct);
    GV_CONNECTION* admin = connect(direct, true);
    ASSERT_NE(hers, nullptr);
    ASSERT_NE(admin, nullptr);
    auto columns = numbered_columns();
    ASSERT_EQ(GV_table_create(hers, "LEFT", 2, columns.data(), nullptr), 0) << connection_text(hers);
    const int32_t layer = create_layer(hers, "LEFT");
    ASSERT_GT(layer, 0) << connection_text(hers);
    ASSERT_EQ(write_point(hers, "LEFT"), 0) << connection_text(hers);
    EXPECT_EQ(USER_SQL("DROP TABLE " + a + ".left"), "");
    EXPECT_EQ(routines_of(a), a + ".sc_upd_casc_" + std::to_string(layer) + "()") << "what the drop left";
    EXPECT_EQ(GV_table_delete(admin, (her_owner + ".LEFT").c_str()), 0) << connection_text(admin);
    EXPECT_EQ(made(a, "LEFT"), "0/0/0");
    EXPECT_EQ(routines_of(a), "");

    ASSERT_EQ(GV_table_create(hers, "VERS", 2, columns.data(), nullptr), 0) << connection_text(hers);
    GV_REGINFO* info = nullptr;
    ASSERT_EQ(GV_reginfo_create(&info), 0);
    ASSERT_EQ(GV_registration_get_info(hers, "VERS", info), 0) << connection_text(hers);
    ASSERT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
    EXPECT_EQ(GV_registration_alter(hers, info), 0) << connection_text(hers);
    GV_reginfo_free(info);
    EXPECT_EQ(GV_table_delete(admin, (her_owner + ".VERS").c_str()), -25);
    EXPECT_NE(connection_text(admin).find("dropped by its owner alone"), std::string::npos) << connection_text(admin);
    EXPECT_EQ(made(a, "VERS"), "1/1/0") << "nothing of it went";
    EXPECT_EQ(GV_table_delete(hers, "VERS"), 0) << connection_text(hers);
    EXPECT_EQ(made(a, "VERS"), "0/0/0");

    ASSERT_EQ(GV_table_create(hers, "RAST", 2, columns.data(), nullptr), 0) << connection_text(hers);
    ASSERT_GT(create_raster_column(hers, "RAST"), 0) << connection_text(hers);
    EXPECT_EQ(GV_table_delete(admin, (her_owner + ".RAST").c_str()), -25);
    EXPECT_NE(connection_text(admin).find("dropped by its owner alone"), std::string::npos) << connection_text(admin);
    EXPECT_EQ(made(a, "RAST"), "1/1/0") << "nothing of it went";
    EXPECT_EQ(GV_table_delete(hers, "RAST"), 0) << connection_text(hers);
    EXPECT_EQ(made(a, "RAST"), "0/0/0");
    disconnect_all();
  }
}

// A's names on each road, as a table of cases: words SQL reserves, as tables' names and as
// columns', and 63 bytes (ASCII, and a two-byte letter ending at byte 63) are made whole and then
// described, written, emptied and deleted by that name; 64 and 73 bytes (the first 63 those of a
// table of hers that stands), a two-byte letter across byte 63, a table part that begins with a
// digit after the owner's point (no name by itself, which the catalogue does not keep) and a point
// in a column name are refused with -322 and a text saying why, and nothing is made.
TEST_F(NamesReachSql, NamesAreMadeAndFoundWholeOrRefusedBeforeAnythingIsMade) {
  const std::string a = user_role(), her_owner = svrsys_test::upper(a);
  const std::string long63 = "L" + std::string(62, 'X');
  const std::string accented62 = "L" + std::string(60, 'Y') + "\xc3\x89";  // "É" ends at byte 63
  const std::string accented64 = "L" + std::string(61, 'Y') + "\xc3\x89";  // "É" across byte 63
  ASSERT_EQ(long63.size(), 63u);
  ASSERT_EQ(accented62.size(), 63u);
  struct Case {
    std::string name, column, stored;  // stored: its table's name in her schema ("" when refused)
    const char* refusal;                // a word the refusal's text holds
  };
  const Case cases[] = {
      {"TABLE", "NAME", "table", nullptr},
      {"SELECT", "NAME", "select", nullptr},
      {"USER", "NAME", "user", nullptr},
      {"ORDERS", "SELECT", "orders", nullptr},
      {"ACCOUNTS", "USER", "accounts", nullptr},
      {her_owner + ".0A", "NAME", "", "letter"},
      {long63, "NAME", folded(long63), nullptr},
      {accented62, "NAME", folded(accented62), nullptr},
      {long63 + "Z", "NAME", "", "63"},
      {long63 + std::string(10, 'Z'), "NAME", "", "63"},
      {accented64, "NAME", "", "63"},
      {"DOTTED", "Z.Z", "", "point"},
  };
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "directly" : "through the listener");
    GV_CONNECTION* hers = connect(direct);
    ASSERT_NE(hers, nullptr);
    // A table of hers of 63 bytes stands while the longer names sharing them are tried.
    GV_COLUMN_DEF standing[1] = {name_column()};
    ASSERT_EQ(GV_table_create(hers, long63.c_str(), 1, standing, nullptr), 0) << connection_text(hers);
    ASSERT_EQ(write_row(hers, long63), 0) << connection_text(hers);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " / " + c.column);
      if (c.name == long63) continue;  // the standing table's case is its own life below
      GV_COLUMN_DEF columns[1] = {name_column()};
      put_column_name(columns[0], c.column.c_str());
      const int created = GV_table_create(hers, c.name.c_str(), 1, columns, nullptr);
      if (c.refusal != nullptr) {
        EXPECT_EQ(created, -322);
        EXPECT_NE(connection_text(hers).find(c.refusal), std::string::npos) << connection_text(hers);
        EXPECT_EQ(made(a, c.name.substr(0, 40)), c.name.rfind(long63, 0) == 0 ? "1/1/0" : "0/0/0")
            << "nothing made, not even cut";
        continue;
      }
      ASSERT_EQ(created, 0) << connection_text(hers);
      const std::string stored = literal(c.stored);
      EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_tables WHERE schemaname = " + literal(a) + " AND tablename = " + stored),
                "1");
      int16_t count = 0;
      GV_COLUMN_DEF* described = nullptr;
      EXPECT_EQ(GV_table_describe(hers, c.name.c_str(), &count, &described), 0) << connection_text(hers);
      EXPECT_EQ(count, 1);
      GV_table_free_descriptions(described);
      EXPECT_EQ(write_row(hers, c.name, 2, c.column), 0) << connection_text(hers);
      const std::string rows = "SELECT count(*) FROM " + a + ".\"" + c.stored + "\"";
      EXPECT_EQ(SUPER_SQL(rows), "2");
      EXPECT_EQ(GV_table_truncate(hers, c.name.c_str()), 0) << connection_text(hers);
      EXPECT_EQ(SUPER_SQL(rows), "0");
      EXPECT_EQ(GV_table_delete(hers, c.name.c_str()), 0) << connection_text(hers);
      EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_tables WHERE schemaname = " + literal(a) + " AND tablename = " + stored),
                "0");
      EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM gvb.table_registry WHERE owner = " + literal(her_owner)), "1")
          << "the standing table's registration alone";
    }
    int16_t count = 0;
    GV_COLUMN_DEF* described = nullptr;
    EXPECT_EQ(GV_table_describe(hers, long63.c_str(), &count, &described), 0) << connection_text(hers);
    GV_table_free_descriptions(described);
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM " + a + "." + folded(long63)), "1") << "the standing table's row stays";
    EXPECT_EQ(GV_table_delete(hers, long63.c_str()), 0) << connection_text(hers);
    EXPECT_EQ(made(a, "L"), "0/0/0");
    disconnect_all();
  }
}

// M holds SELECT, INSERT and DELETE on A's layered table SP and has no SP of his own; his role's
// search path names her schema first. His description, rows written and deleted through a
// stream, emptying and deletion of SP by the bare name, on each road, reach his own SP, which is
// not there (-37): her rows, table, registration and layer stay, and her layer answers as before.
// A raster column he gives his own table of a name her table has too gets its triggers on his.
TEST_F(NamesReachSql, HisSearchPathAtHerSchemaTakesNoBareNameOfHisToHerTable) {
  const std::string m = add_other_role("m_path_");
  const std::string a = user_role();
  GV_CONNECTION* hers = connect(true);
  ASSERT_NE(hers, nullptr);
  auto columns = numbered_columns();
  ASSERT_EQ(GV_table_create(hers, "SP", 2, columns.data(), nullptr), 0) << connection_text(hers);
  const int32_t layer = create_layer(hers, "SP");
  ASSERT_GT(layer, 0) << connection_text(hers);
  ASSERT_EQ(write_point(hers, "SP", 3), 0) << connection_text(hers);
  ASSERT_EQ(GV_table_grant_access(hers, "SP", 2 | 8 | 16, 0, m.c_str()), 0) << connection_text(hers);
  svrsys_test::pg_as(folded(m), "pw-" + m, database, "ALTER ROLE " + folded(m) + " SET search_path TO " + a + ", public");
  EXPECT_EQ(svrsys_test::pg_as(folded(m), "pw-" + m, database, "SELECT count(*) FROM sp"), "3")
      << "his sessions read her SP by the bare name in SQL";
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "directly" : "through the listener");
    GV_CONNECTION* his = connect_as(direct, m, "pw-" + m);
    ASSERT_NE(his, nullptr);
    int16_t count = 0;
    GV_COLUMN_DEF* described = nullptr;
    EXPECT_EQ(GV_table_describe(his, "SP", &count, &described), -37) << connection_text(his);
    GV_table_free_descriptions(described);
    EXPECT_EQ(write_row(his, "SP"), -37) << connection_text(his);
    GV_STREAM* stream = nullptr;
    ASSERT_EQ(GV_stream_create(his, &stream), 0);
    EXPECT_EQ(GV_stream_delete_from_table(stream, "SP", "1 = 1"), -37) << two_roads::stream_text(stream);
    GV_stream_free(stream);
    EXPECT_EQ(GV_table_truncate(his, "SP"), -37) << connection_text(his);
    EXPECT_EQ(GV_table_delete(his, "SP"), -37) << connection_text(his);
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + a + ".sp WHERE shape IS NOT NULL AND objectid IS NOT NULL"), "3")
        << "her rows, their shapes and ids stay";
    EXPECT_EQ(made(a, "SP"), "1/1/1");
  }
  // His own table of a name hers has too, given a raster column by the bare name: its triggers
  // go on his table, whatever his search path names first.
  GV_CONNECTION* his = connect_as(true, m, "pw-" + m);
  ASSERT_NE(his, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(hers, "PICS", 1, names, nullptr), 0) << connection_text(hers);
  ASSERT_EQ(GV_table_create(his, "PICS", 1, names, nullptr), 0) << connection_text(his);
  EXPECT_GT(create_raster_column(his, "PICS"), 0) << connection_text(his);
  EXPECT_EQ(SUPER_SQL("SELECT string_agg(DISTINCT c.relnamespace::regnamespace::text, ',') FROM pg_trigger t JOIN "
                      "pg_class c ON c.oid = t.tgrelid WHERE t.tgname LIKE 'rl\\_%' AND c.relname = 'pics'"),
            folded(m));
  disconnect_all();
  hers = connect(false);
  ASSERT_NE(hers, nullptr);
  EXPECT_EQ(write_point(hers, "SP"), 0) << connection_text(hers);
  EXPECT_EQ(GV_table_delete(hers, "SP"), 0) << connection_text(hers);
  EXPECT_EQ(made(a, "SP"), "0/0/0");
}

}  // namespace
