// Every name a login may have reaches every part of the system, and a bare name is the connecting
// user's: logins named beyond ASCII (two of them differing only by an accented capital) make tables
// multiversioned, version them, make and delete states and keep log files on both roads, and the
// administrator's drop takes what the system made for each along, refusing while the login still
// owns objects of its own; a user's deletion of her table by its bare name beside another user's
// table of that name removes her table, registration and layer and nothing of his.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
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

// A login's name as the system writes it (upper case).
std::string shouted(std::string name) {
  for (char& ch : name) ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
  return name;
}

// The answer of a statement on a libpq session: "" when it succeeded, else "<SQLSTATE> <text>".
std::string refusal(two_roads::Session& s, const std::string& text) {
  PGresult* r = PQexec(s.pg, text.c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_FATAL_ERROR) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    out = std::string(state ? state : "?????") + " " + PQresultErrorMessage(r);
  }
  PQclear(r);
  return out;
}

class LoginNames : public TwoRoads {
 protected:
  // The ids of a login's table (read by the cluster's superuser), in order.
  std::vector<int32_t> ids_of(const std::string& schema, const std::string& table) {
    std::vector<int32_t> ids;
    const std::string listed =
        SUPER_SQL("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM " + schema + "." + table);
    for (size_t at = 0; at < listed.size();) {
      const size_t comma = listed.find(',', at);
      ids.push_back(std::stoi(listed.substr(at, comma - at)));
      at = comma == std::string::npos ? listed.size() : comma + 1;
    }
    return ids;
  }
  // The rows a table's statistics count (-1 before any statistics run), as the database keeps them.
  std::string counted_rows(const std::string& role, const std::string& table) {
    return SUPER_SQL("SELECT c.reltuples::integer FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                     "WHERE n.nspname = " + literal(role) + " AND c.relname = " + literal(table));
  }
};

// Five logins made by the administrator with their own schemas, 'Émile_x' and 'émile_x' among them
// (two roles, two schemas: the database folds A to Z alone), each, on each road, makes a table whose
// row ids the system keeps, writes rows, makes it multiversioned (the alteration's statistics step
// takes the owner's name as it is), makes a state and a version on it, makes and deletes another
// state, deletes the version and keeps a log file of its rows. The administrator's drop then refuses
// while the login's tables stand, naming them, and changes nothing; once the login deleted them
// through the client, the drop takes its log-file tables, its schema and its rights along.
TEST_F(LoginNames, LoginsNamedBeyondAsciiWorkOnEveryPartAndAreDroppedWithWhatTheSystemMadeForThem) {
  const std::string tag = std::to_string(getpid());
  const std::string prefixes[] = {"\xc3\x89mile_x_",           // "Émile_x_"
                                  "\xc3\xa9mile_x_",           // "émile_x_"
                                  "m\xc3\xbcller_x_",          // "müller_x_"
                                  "Zo\xc3\xab_MiXed_",         // "Zoë_MiXed_"
                                  "\xe5\x9c\xb0\xe5\x9b\xb3_x_"};  // "地図_x_"
  std::vector<std::string> logins;
  for (const std::string& prefix : prefixes) logins.push_back(add_other_role(prefix));
  ASSERT_EQ(SUPER_SQL("SELECT count(DISTINCT rolname) FROM pg_roles WHERE rolname IN (" + literal(folded(logins[0])) +
                      ", " + literal(folded(logins[1])) + ")"),
            "2")
      << "the two logins that differ by an accented capital are two roles";
  two_roads::Session admin(database, svrsys_test::env("GVB_ADMIN_USER"), password());
  ASSERT_TRUE(admin.ok());

  std::set<int32_t> registrations;
  for (const std::string& login : logins) {
    const std::string role = folded(login), schema = "\"" + role + "\"";
    SCOPED_TRACE(login);
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "directly" : "through the listener");
      const std::string table = direct ? "MVT_D" : "MVT_L";
      GV_CONNECTION* its = connect_as(direct, login, "pw-" + login);
      ASSERT_NE(its, nullptr);
      auto numbered = numbered_columns();
      ASSERT_EQ(GV_table_create(its, table.c_str(), 2, numbered.data(), nullptr), 0) << connection_text(its);
      ASSERT_EQ(write_row(its, table, 3), 0) << connection_text(its);
      // A layer first on one road: its column's catalogue rows are its own beside the other
      // logins' layers on tables and columns of the same names.
      if (direct) {
        EXPECT_GT(create_layer(its, table), 0) << connection_text(its);
      }
      GV_REGINFO* info = nullptr;
      ASSERT_EQ(GV_reginfo_create(&info), 0);
      ASSERT_EQ(GV_registration_get_info(its, table.c_str(), info), 0) << connection_text(its);
      ASSERT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
      EXPECT_EQ(GV_registration_alter(its, info), 0) << connection_text(its);
      ASSERT_EQ(GV_registration_get_info(its, table.c_str(), info), 0) << connection_text(its);
      EXPECT_NE(GV_reginfo_is_multiversion(info), 0);
      int32_t id = 0;
      EXPECT_EQ(GV_reginfo_get_id(info, &id), 0);
      GV_reginfo_free(info);
      EXPECT_TRUE(registrations.insert(id).second) << "a registration of its own";
      EXPECT_EQ(counted_rows(role, folded(table)), "3") << "the alteration's statistics reached its table";

      const int32_t state = create_state(its);
      ASSERT_GT(state, 0) << connection_text(its);
      const std::string version = direct ? "V_D" : "V_L";
      EXPECT_GT(create_version(its, version, state), 0) << connection_text(its);
      const int32_t passing = create_state(its);
      ASSERT_GT(passing, 0) << connection_text(its);
      EXPECT_EQ(GV_state_delete(its, passing), 0) << connection_text(its);
      EXPECT_EQ(GV_version_delete(its, version.c_str()), 0) << connection_text(its);
      EXPECT_EQ(GV_state_delete(its, state), 0) << connection_text(its);

      const std::vector<int32_t> ids = ids_of(schema, folded(table));
      ASSERT_EQ(ids.size(), 3u);
      const std::string log = direct ? "KEPT_D" : shouted(login) + ".KEPT_L";
      EXPECT_EQ(into_log_file(its, log, table, ids), 3) << connection_text(its);
      disconnect_all();
    }
  }

  // Refused while a login's tables stand: the text names them, and nothing went.
  for (const std::string& login : logins) {
    const std::string role = folded(login), schema = "\"" + role + "\"";
    SCOPED_TRACE(login);
    const std::string answer = refusal(admin, "CALL gvbcli.drop_login_role(" + literal(login) + ")");
    EXPECT_EQ(answer.substr(0, 5), "2BP01") << answer;
    for (const char* named : {"mvt_d", "mvt_l"}) EXPECT_NE(answer.find(named), std::string::npos) << answer;
    EXPECT_NE(answer.find("nothing was dropped"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("gvb_logfile"), std::string::npos) << "what the system made is not the login's own: " << answer;
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "1");
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM db2gse.gse_layer_geom WHERE f_table_schema = " + literal(shouted(login))),
              "1")
        << "its layer's catalogue row, its own";
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_tables WHERE schemaname = " + literal(role)), "8")
        << "its two tables, their adds and deletes tables and its two log-file tables stay";
    EXPECT_EQ(SUPER_SQL("SELECT has_schema_privilege(" + literal(role) + ", 'gvb', 'USAGE')"), "t");
  }

  // Each deletes its tables through the client, on both roads; the other logins' stay. Then the
  // drop takes the role, its schema and its log-file tables.
  for (size_t i = 0; i < logins.size(); ++i) {
    const std::string& login = logins[i];
    const std::string role = folded(login);
    SCOPED_TRACE(login);
    for (const bool direct : {true, false}) {
      GV_CONNECTION* its = connect_as(direct, login, "pw-" + login);
      ASSERT_NE(its, nullptr);
      EXPECT_EQ(GV_table_delete(its, direct ? "MVT_D" : "MVT_L"), 0) << connection_text(its);
      disconnect_all();
    }
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM db2gse.gse_layer_geom WHERE f_table_schema = " + literal(shouted(login))),
              "0")
        << "its layer's catalogue row went with its table";
    for (size_t j = i + 1; j < logins.size(); ++j)
      EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM db2gse.gse_layer_geom WHERE f_table_schema = " +
                          literal(shouted(logins[j]))),
                "1")
          << logins[j] << "'s layer's catalogue row stays";
    EXPECT_EQ(refusal(admin, "CALL gvbcli.drop_login_role(" + literal(login) + ")"), "");
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "0");
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_namespace WHERE nspname = " + literal(role)), "0");
    std::erase(other_roles, login);
    for (size_t j = i + 1; j < logins.size(); ++j)
      EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_tables WHERE schemaname = " + literal(folded(logins[j]))), "8")
          << logins[j] << "'s tables stay";
  }
}

// The drop refuses while the login owns anything the system did not make for it (a function, a
// table in another user's schema it may create in, a sequence of its own), naming each, and leaves
// everything as it was; the same login without them is dropped.
TEST_F(LoginNames, TheDropRefusesWhileTheLoginOwnsObjectsOfItsOwnAndChangesNothing) {
  const std::string login = add_other_role("Own_\xc3\x89_");
  const std::string role = folded(login), schema = "\"" + role + "\"";
  GV_CONNECTION* its = connect_as(true, login, "pw-" + login);
  ASSERT_NE(its, nullptr);
  disconnect_all();
  ASSERT_EQ(SUPER_SQL("SELECT count(*) FROM pg_tables WHERE schemaname = " + literal(role)), "2")
      << "its first connection made its log-file tables";
  two_roads::Session admin(database, svrsys_test::env("GVB_ADMIN_USER"), password());
  ASSERT_TRUE(admin.ok());
  svrsys_test::pg_as(role, "pw-" + login, database,
                     "CREATE FUNCTION " + schema + ".kept() RETURNS integer LANGUAGE sql AS 'SELECT 1'; "
                     "CREATE SEQUENCE " + schema + ".counted");
  const std::string before = SUPER_SQL(
      "SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_class c JOIN pg_namespace n ON n.oid = "
      "c.relnamespace WHERE n.nspname = " + literal(role));
  const std::string answer = refusal(admin, "CALL gvbcli.drop_login_role(" + literal(login) + ")");
  EXPECT_EQ(answer.substr(0, 5), "2BP01") << answer;
  for (const char* named : {"function ", "kept()", "sequence ", "counted"})
    EXPECT_NE(answer.find(named), std::string::npos) << named << ": " << answer;
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "1");
  EXPECT_EQ(SUPER_SQL("SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_class c JOIN pg_namespace n ON "
                      "n.oid = c.relnamespace WHERE n.nspname = " + literal(role)),
            before)
      << "nothing went";
  EXPECT_EQ(SUPER_SQL("SELECT has_schema_privilege(" + literal(role) + ", 'gvb', 'USAGE')"), "t");

  // Another user's table in his schema keeps it too, named.
  svrsys_test::pg_as(role, "pw-" + login, database,
                     "DROP FUNCTION " + schema + ".kept(); DROP SEQUENCE " + schema + ".counted; GRANT CREATE, USAGE "
                     "ON SCHEMA " + schema + " TO " + user_role());
  USER_SQL("CREATE TABLE " + schema + ".lodged (n integer)");
  const std::string lodged = refusal(admin, "CALL gvbcli.drop_login_role(" + literal(login) + ")");
  EXPECT_EQ(lodged.substr(0, 5), "2BP01") << lodged;
  EXPECT_NE(lodged.find("lodged"), std::string::npos) << lodged;
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "1");
  USER_SQL("DROP TABLE " + schema + ".lodged");

  EXPECT_EQ(refusal(admin, "CALL gvbcli.drop_login_role(" + literal(login) + ")"), "");
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "0");
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_namespace WHERE nspname = " + literal(role)), "0");
  std::erase(other_roles, login);
}

// G keeps G.OW with a layer. A, by the bare name OW on each road: makes her table and its layer,
// deletes it through the client (her table, registration, layer row and the column's catalogue
// row go; G's stay), deletes it again (the table is gone: -37), then makes it and its layer again;
// and a table of hers she dropped in SQL first is deleted through the client all the same, its
// layer's rows with it. G's layer answers, unchanged, throughout.
TEST_F(LoginNames, ADeletionByTheBareNameRemovesTheDeletersTableAndLayerAndNothingOfAnotherUsers) {
  const std::string g = add_other_role("G_ow_");
  GV_CONNECTION* his = connect_as(true, g, "pw-" + g);
  ASSERT_NE(his, nullptr);
  auto numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(his, "OW", 2, numbered.data(), nullptr), 0) << connection_text(his);
  const int32_t his_layer = create_layer(his, "OW");
  ASSERT_GT(his_layer, 0);
  const std::string a = shouted(user_role()), gs = shouted(g);
  auto layer_rows = [&](const std::string& owner) {
    return SUPER_SQL("SELECT count(*) FROM gvb.layers WHERE owner = " + literal(owner) + " AND table_name = 'OW'") +
           "/" +
           SUPER_SQL("SELECT count(*) FROM db2gse.gse_layer_geom WHERE upper(f_table_schema COLLATE ucs_basic) = " +
                     literal(owner) + " AND upper(f_table_name COLLATE ucs_basic) = 'OW'") +
           "/" +
           SUPER_SQL("SELECT count(*) FROM gvb.table_registry WHERE owner = " + literal(owner) +
                     " AND table_name = 'OW'");
  };
  ASSERT_EQ(layer_rows(gs), "1/1/1");
  auto his_layer_answers = [&] {
    GV_CONNECTION* again = connect_as(true, g, "pw-" + g);
    if (again == nullptr) return false;
    GV_COORDREF* reference = nullptr;
    GV_LAYERINFO* info = nullptr;
    int32_t id = -1;
    int rc = GV_coordref_create(&reference);
    if (rc == 0) rc = GV_layerinfo_create(reference, &info);
    if (rc == 0) rc = GV_layer_get_info(again, "OW", "SHAPE", info);
    if (rc == 0) rc = GV_layerinfo_get_id(info, &id);
    if (info) GV_layerinfo_free(info);
    if (reference) GV_coordref_free(reference);
    return rc == 0 && id == his_layer && write_point(again, "OW") == 0;
  };

  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "directly" : "through the listener");
    GV_CONNECTION* hers = connect(direct);
    ASSERT_NE(hers, nullptr);
    his = connect_as(!direct, g, "pw-" + g);
    ASSERT_NE(his, nullptr);
    for (const bool dropped_in_sql : {false, true}) {
      SCOPED_TRACE(dropped_in_sql ? "dropped in SQL first" : "deleted through the client");
      ASSERT_EQ(GV_table_create(hers, "OW", 2, numbered.data(), nullptr), 0) << connection_text(hers);
      const int32_t her_layer = create_layer(hers, "OW");
      ASSERT_GT(her_layer, 0) << connection_text(hers);
      EXPECT_NE(her_layer, his_layer);
      EXPECT_NE(registration_id(hers, "OW"), registration_id(his, "OW"));
      ASSERT_EQ(write_point(hers, "OW", 2), 0) << connection_text(hers);
      EXPECT_EQ(layer_rows(a), "1/1/1");
      // Her look-ups, her emptying and her grant by the bare name reach hers alone.
      GV_COORDREF* reference = nullptr;
      GV_LAYERINFO* info = nullptr;
      int32_t found = -1;
      ASSERT_EQ(GV_coordref_create(&reference), 0);
      ASSERT_EQ(GV_layerinfo_create(reference, &info), 0);
      EXPECT_EQ(GV_layer_get_info(hers, "OW", "SHAPE", info), 0) << connection_text(hers);
      EXPECT_EQ(GV_layerinfo_get_id(info, &found), 0);
      EXPECT_EQ(found, her_layer);
      GV_layerinfo_free(info);
      GV_coordref_free(reference);
      int16_t count = 0;
      GV_COLUMN_DEF* columns = nullptr;
      EXPECT_EQ(GV_table_describe(hers, "OW", &count, &columns), 0) << connection_text(hers);
      EXPECT_EQ(count, 3);
      GV_table_free_descriptions(columns);
      EXPECT_EQ(GV_table_grant_access(hers, "OW", 2, 0, g.c_str()), 0) << connection_text(hers);
      EXPECT_EQ(SUPER_SQL("SELECT has_table_privilege(" + literal(folded(g)) + ", '" + user_role() + ".ow', 'SELECT')"),
                "t");
      EXPECT_EQ(GV_table_truncate(hers, "OW"), 0) << connection_text(hers);
      EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + user_role() + ".ow"), "0");
      ASSERT_EQ(write_point(hers, "OW"), 0) << connection_text(hers);
      if (dropped_in_sql) USER_SQL("DROP TABLE " + user_role() + ".ow");
      // A new connection of hers, which knows no layer yet, deletes it.
      hers = connect(direct);
      ASSERT_NE(hers, nullptr);
      EXPECT_EQ(GV_table_delete(hers, "OW"), 0) << connection_text(hers);
      EXPECT_EQ(layer_rows(a), "0/0/0") << "her table's layer and registration went with it";
      EXPECT_EQ(USER_SQL("SELECT count(*) FROM pg_tables WHERE schemaname = '" + user_role() + "' AND tablename = 'ow'"),
                "0");
      EXPECT_EQ(USER_SQL("SELECT string_agg(p.proname, ', ') FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                         "p.pronamespace WHERE n.nspname = '" + user_role() + "'"),
                "")
          << "no routine the system made for her table is left in her schema";
      EXPECT_EQ(GV_table_delete(hers, "OW"), -37) << connection_text(hers);
      EXPECT_EQ(layer_rows(gs), "1/1/1") << "his rows stay";
      EXPECT_TRUE(his_layer_answers());
    }
    disconnect_all();
  }
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM " + g + ".ow"), "4") << "his rows, one per look at his layer";
}

}  // namespace
