// Every name a login may have reaches every part of the system, and a bare name is the connecting
// user's: logins named beyond ASCII (two of them differing only by an accented capital) make tables
// multiversioned, version them, make and delete states and keep log files on both roads, and the
// administrator's drop takes what the system made for each along, refusing while the login still
// owns objects of its own; a user's deletion of her table by its bare name beside another user's
// table of that name removes her table, registration and layer and nothing of his. A login's name
// and password are taken at the creation as far as every part carries them, and no further; the
// drop refuses, naming them, while the catalogue keeps the login's rows, names what it changes of
// other users' objects, and a login made again under the name starts with nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

// The notices a libpq session is sent, kept in order.
void keep_notice(void* kept, const PGresult* notice) {
  static_cast<std::vector<std::string>*>(kept)->push_back(PQresultErrorMessage(notice));
}

// The answer of a statement on a libpq session: "" when it succeeded, else "<SQLSTATE> <text>".
std::string refusal(two_roads::Session& s, const std::string& text) {
  PGresult* r = PQexec(s.pg, text.c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_FATAL_ERROR) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* said = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    out = std::string(state ? state : "?????") + " " + (said ? said : "");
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

// A login's name is taken at its creation while every part carries it whole (the 31 bytes of the
// system's name fields, the 30 characters of a layer's owner) and its password while a
// connection carries it (31 bytes, no at sign). Logins at and under the limits, ASCII and beyond,
// connect on both roads with a password of 31 bytes, make a table, its layer, a state, a version
// and a log file, delete them and are dropped; a name or a password past a limit is refused at
// the creation with a text naming the limit (never the password), and no role is made.
TEST_F(LoginNames, NamesAndPasswordsAtTheirLimitsWorkOnBothRoadsAndLongerOnesAreRefusedWhenMade) {
  const std::string tag = std::to_string(getpid());
  two_roads::Session admin(database, svrsys_test::env("GVB_ADMIN_USER"), password());
  ASSERT_TRUE(admin.ok());
  // A name of `bytes` bytes: `start`, the tag, letters x and `last`.
  auto named = [&](const std::string& start, size_t bytes, const std::string& last) {
    std::string name = start + tag + "_";
    while (name.size() + last.size() < bytes) name += 'x';
    return name + last;
  };
  const std::string accented = "\xc3\xa9", cjk = "\xe5\x9c\xb0";  // "é", "地"
  std::string secret = "Pw\xc3\xa9_" + tag;
  while (secret.size() < 31) secret += 'k';
  const struct {
    std::string name, password;
    const char* state;  // null: made
    std::string said;
  } cases[] = {
      {named("Ascii_", 30, ""), secret, nullptr, ""},
      {named("Ascii_", 31, ""), secret, "42622", "is longer than 30 characters, the most a login name may hold"},
      {named("Acc_", 30, accented), secret, nullptr, ""},  // 29 characters
      {named("Acc_", 31, accented), secret, nullptr, ""},  // 30 characters
      // Its 31st byte is the first of a letter's two.
      {named("Acc_", 32, accented), secret, "42622", "is longer than 31 bytes, the most a login name may hold"},
      {named("Cjk_", 31, cjk), secret, nullptr, ""},  // 29 characters
      {named("Cjk_", 32, cjk), secret, "42622", "is longer than 31 bytes, the most a login name may hold"},
      {named("Pw_", 20, ""), secret + "k", "22023", "the password is longer than 31 bytes"},
      {named("At_", 20, ""), "pw@" + tag, "22023", "the password holds an at sign"}};
  std::vector<std::pair<std::string, std::string>> made;  // names and passwords
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " (" + std::to_string(c.name.size()) + " bytes)");
    const std::string answer = refusal(
        admin, "CALL gvbcli.create_login_role(" + literal(c.name) + ", " + literal(c.password) + ", true)");
    if (c.state == nullptr) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_EQ(answer.substr(0, 5), c.state) << answer;
      EXPECT_NE(answer.find(c.said), std::string::npos) << answer;
      EXPECT_EQ(answer.find(c.password), std::string::npos) << "no text shows a password: " << answer;
    }
    if (answer.empty()) {  // made (when refused ones are made, what they meet shows below)
      other_roles.push_back(c.name);
      made.emplace_back(c.name, c.password);
      sql("GRANT USAGE ON SCHEMA gvb TO \"" + folded(c.name) + "\"");
    }
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(folded(c.name))),
              c.state ? "0" : "1");
  }

  for (const auto& [login, its_password] : made) {
    const std::string role = folded(login), schema = "\"" + role + "\"";
    SCOPED_TRACE(login + " (" + std::to_string(login.size()) + " bytes)");
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "directly" : "through the listener");
      const std::string table = direct ? "EDGE_D" : "EDGE_L", version = direct ? "V_D" : "V_L";
      GV_CONNECTION* its = connect_as(direct, login, its_password);
      ASSERT_NE(its, nullptr);
      auto numbered = numbered_columns();
      ASSERT_EQ(GV_table_create(its, table.c_str(), 2, numbered.data(), nullptr), 0) << connection_text(its);
      EXPECT_GT(registration_id(its, table), 0) << connection_text(its);
      ASSERT_GT(create_layer(its, table), 0) << connection_text(its);
      ASSERT_EQ(write_point(its, table, 3), 0) << connection_text(its);
      const int32_t state = create_state(its);
      ASSERT_GT(state, 0) << connection_text(its);
      EXPECT_GT(create_version(its, version, state), 0) << connection_text(its);
      const std::string log = direct ? "KEPT_D" : shouted(login) + ".KEPT_L";
      EXPECT_EQ(into_log_file(its, log, table, ids_of(schema, folded(table))), 3) << connection_text(its);
      EXPECT_EQ(GV_version_delete(its, version.c_str()), 0) << connection_text(its);
      EXPECT_EQ(GV_state_delete(its, state), 0) << connection_text(its);
      EXPECT_EQ(GV_table_delete(its, table.c_str()), 0) << connection_text(its);
      disconnect_all();
    }
    EXPECT_EQ(refusal(admin, "CALL gvbcli.drop_login_role(" + literal(login) + ")"), "");
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "0");
    std::erase(other_roles, login);
  }
}

// A login with a layered table (with a raster column on one), a state, a version and a locator on
// each road: the administrator's drop refuses, naming each in the catalogue's words and the tables
// (never a function the system made for one of them), and changes nothing, and so it does once
// the tables went and the rest stayed; once the login deleted them all through the client, the
// drop goes. Rows a drop outside the system left (as an older
// build's did) keep the name from being made again, named; once the administrator deleted them
// through the client, the name is made again and starts with nothing: the old states and version
// are neither opened nor deleted by it.
TEST_F(LoginNames, TheDropRefusesWhileTheCatalogueKeepsTheLoginsRowsAndTheNameMadeAgainOwnsNothing) {
  const std::string login = add_other_role("Held_\xc3\xa9_");
  const std::string role = folded(login), identity = shouted(login);
  const std::string secret = "pw-" + login;
  two_roads::Session admin(database, svrsys_test::env("GVB_ADMIN_USER"), password());
  ASSERT_TRUE(admin.ok());
  const std::string drop = "CALL gvbcli.drop_login_role(" + literal(login) + ")";
  // Its rows: states, versions, layers, registrations, raster columns, locators.
  auto rows_kept = [&] {
    std::string counts;
    for (const char* table : {"states", "versions", "layers", "table_registry", "raster_columns", "locators"})
      counts += (counts.empty() ? "" : "/") +
                SUPER_SQL(std::string("SELECT count(*) FROM gvb.") + table + " WHERE owner = " + literal(identity));
    return counts;
  };
  // The work of a user's connection on each road in turn.
  auto on_both_roads = [&](const std::string& user, const std::string& its_password, const auto& work) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "directly" : "through the listener");
      GV_CONNECTION* its = connect_as(direct, user, its_password);
      ASSERT_NE(its, nullptr);
      work(its, direct);
    }
    disconnect_all();
  };
  auto numbered = numbered_columns();
  int32_t states[2] = {0, 0};
  on_both_roads(login, secret, [&](GV_CONNECTION* its, bool direct) {
    const std::string table = direct ? "HELD_D" : "HELD_L";
    ASSERT_EQ(GV_table_create(its, table.c_str(), 2, numbered.data(), nullptr), 0) << connection_text(its);
    ASSERT_GT(create_layer(its, table), 0) << connection_text(its);
    if (direct) {
      ASSERT_GT(create_raster_column(its, table), 0) << connection_text(its);
    }
    states[direct] = create_state(its);
    ASSERT_GT(states[direct], 0) << connection_text(its);
    ASSERT_GT(create_version(its, direct ? "V_D" : "V_L", states[direct]), 0) << connection_text(its);
    ASSERT_EQ(create_locator(its, direct ? "LOC_D" : "LOC_L"), 0) << connection_text(its);
  });
  ASSERT_EQ(rows_kept(), "2/2/2/2/1/2");

  const std::string answer = refusal(admin, drop);
  EXPECT_EQ(answer.substr(0, 5), "2BP01") << answer;
  const std::string low = std::to_string(std::min(states[0], states[1])),
                    high = std::to_string(std::max(states[0], states[1]));
  for (const std::string& named :
       {std::string("nothing was dropped"), "registered tables " + identity + ".HELD_D, " + identity + ".HELD_L",
        "layers " + identity + ".HELD_", "raster columns " + identity + ".HELD_D.RAS", "states " + low + ", " + high,
        "versions " + identity + ".V_D, " + identity + ".V_L", "locators " + identity + ".LOC_D, " + identity + ".LOC_L",
        std::string(".held_d"), std::string(".held_l")})
    EXPECT_NE(answer.find(named), std::string::npos) << named << ": " << answer;
  for (const char* unnamed : {"function", "sc_upd_casc", "trigger"})
    EXPECT_EQ(answer.find(unnamed), std::string::npos) << "the system's own objects are named by their table: "
                                                         << answer;
  EXPECT_EQ(rows_kept(), "2/2/2/2/1/2") << "nothing went";
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "1");

  // Its tables deleted through the client, the rows it keeps without them still hold the drop.
  on_both_roads(login, secret, [&](GV_CONNECTION* its, bool direct) {
    if (direct) {
      EXPECT_EQ(GV_rastercolumn_delete(its, "HELD_D", "RAS"), 0) << connection_text(its);
    }
    EXPECT_EQ(GV_table_delete(its, direct ? "HELD_D" : "HELD_L"), 0) << connection_text(its);
  });
  ASSERT_EQ(rows_kept(), "2/2/0/0/0/2");
  const std::string without_tables = refusal(admin, drop);
  EXPECT_EQ(without_tables.substr(0, 5), "2BP01") << without_tables;
  for (const std::string& named : {"states " + low + ", " + high, "versions " + identity + ".V_D, " + identity + ".V_L",
                                   "locators " + identity + ".LOC_D, " + identity + ".LOC_L"})
    EXPECT_NE(without_tables.find(named), std::string::npos) << named << ": " << without_tables;
  EXPECT_EQ(without_tables.find("held_"), std::string::npos) << without_tables;
  EXPECT_EQ(rows_kept(), "2/2/0/0/0/2") << "nothing went";
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "1");

  on_both_roads(login, secret, [&](GV_CONNECTION* its, bool direct) {
    EXPECT_EQ(GV_locator_delete(its, direct ? "LOC_D" : "LOC_L"), 0) << connection_text(its);
    EXPECT_EQ(GV_version_delete(its, direct ? "V_D" : "V_L"), 0) << connection_text(its);
    EXPECT_EQ(GV_state_delete(its, states[direct]), 0) << connection_text(its);
  });
  EXPECT_EQ(rows_kept(), "0/0/0/0/0/0");
  EXPECT_EQ(refusal(admin, drop), "");
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "0");
  std::erase(other_roles, login);

  // Made again, it keeps a state and a version on each road; the cluster's superuser then drops
  // it outside the system, leaving them.
  ASSERT_EQ(refusal(admin, "CALL gvbcli.create_login_role(" + literal(login) + ", " + literal(secret) + ", true)"), "");
  other_roles.push_back(login);
  sql("GRANT USAGE ON SCHEMA gvb TO \"" + role + "\"");
  on_both_roads(login, secret, [&](GV_CONNECTION* its, bool direct) {
    states[direct] = create_state(its);
    ASSERT_GT(states[direct], 0) << connection_text(its);
    ASSERT_GT(create_version(its, direct ? "V_D" : "V_L", states[direct]), 0) << connection_text(its);
  });
  SUPER_SQL("DROP OWNED BY \"" + role + "\"; DROP SCHEMA IF EXISTS \"" + role + "\"; DROP ROLE \"" + role + "\"");
  std::erase(other_roles, login);
  ASSERT_EQ(rows_kept(), "2/2/0/0/0/0");

  // The name is not made while they stand: the text names them.
  const std::string another = "pw2-" + login;
  const std::string make = "CALL gvbcli.create_login_role(" + literal(login) + ", " + literal(another) + ", true)";
  const std::string refused = refusal(admin, make);
  EXPECT_EQ(refused.substr(0, 5), "42710") << refused;
  for (const std::string& named : {"states " + std::to_string(std::min(states[0], states[1])) + ", " +
                                       std::to_string(std::max(states[0], states[1])),
                                   "versions " + identity + ".V_D, " + identity + ".V_L", std::string("nothing was made")})
    EXPECT_NE(refused.find(named), std::string::npos) << named << ": " << refused;
  if (refused.empty()) {  // made all the same: what the new login reaches of the old one's
    other_roles.push_back(login);
    GV_CONNECTION* its = connect_as(true, login, another);
    ASSERT_NE(its, nullptr);
    EXPECT_NE(GV_version_delete(its, "V_D"), 0) << "the new login deleted the old one's version";
    EXPECT_NE(GV_state_delete(its, states[1]), 0) << "the new login deleted the old one's state";
    disconnect_all();
  }
  // The administrator deletes them through the client, on both roads; then the name is made.
  on_both_roads(svrsys_test::env("GVB_ADMIN_USER"), password(), [&](GV_CONNECTION* administrator, bool direct) {
    GV_version_delete(administrator, (identity + (direct ? ".V_D" : ".V_L")).c_str());
    GV_state_delete(administrator, states[direct]);
  });
  EXPECT_EQ(rows_kept(), "0/0/0/0/0/0");
  if (!refused.empty()) {
    EXPECT_EQ(refusal(admin, make), "");
    other_roles.push_back(login);
    sql("GRANT USAGE ON SCHEMA gvb TO \"" + role + "\"");
  }
  // It starts with nothing: the old states and versions are not there for it, on either road.
  on_both_roads(login, another, [&](GV_CONNECTION* its, bool direct) {
    EXPECT_NE(GV_state_open(its, states[direct]), 0);
    EXPECT_NE(GV_state_delete(its, states[!direct]), 0);
    EXPECT_NE(GV_version_delete(its, direct ? "V_D" : "V_L"), 0);
    const int32_t own = create_state(its);
    EXPECT_GT(own, 0) << connection_text(its);
    EXPECT_EQ(GV_state_delete(its, own), 0) << connection_text(its);
  });
}

// What the drop changes of other users' objects, its notice names: a right another user gave the
// login goes with it, and, as PostgreSQL drops a role, a policy of another user's that names the
// login alone goes and one that names another role too keeps that role alone; no other user's
// policy keeps a login from going. While the drop refuses (the login owns a function of its own),
// nothing of those changes.
TEST_F(LoginNames, TheDropNamesWhatItChangesOfOtherUsersObjectsAndChangesNothingWhenItRefuses) {
  const std::string login = add_other_role("Pol_");
  const std::string role = folded(login), a = user_role(), guarded = a + ".guarded";
  USER_SQL("CREATE TABLE " + guarded + " (n integer); ALTER TABLE " + guarded + " ENABLE ROW LEVEL SECURITY; "
           "GRANT SELECT ON " + guarded + " TO " + role + "; CREATE POLICY only_it ON " + guarded +
           " FOR SELECT TO " + role + " USING (n > 0); CREATE POLICY it_and_owner ON " + guarded + " FOR SELECT TO " +
           role + ", " + a + " USING (n > 1)");
  svrsys_test::pg_as(role, "pw-" + login, database,
                     "CREATE FUNCTION " + role + ".kept() RETURNS integer LANGUAGE sql AS 'SELECT 1'");
  two_roads::Session admin(database, svrsys_test::env("GVB_ADMIN_USER"), password());
  ASSERT_TRUE(admin.ok());
  std::vector<std::string> notices;
  PQsetNoticeReceiver(admin.pg, keep_notice, &notices);
  auto policies = [&] {
    return SUPER_SQL("SELECT string_agg(polname || ':' || cardinality(polroles), ',' ORDER BY polname) FROM "
                     "pg_policy WHERE polrelid = " + literal(guarded) + "::regclass");
  };
  ASSERT_EQ(policies(), "it_and_owner:2,only_it:1");
  const std::string drop = "CALL gvbcli.drop_login_role(" + literal(login) + ")";
  const std::string answer = refusal(admin, drop);
  EXPECT_EQ(answer.substr(0, 5), "2BP01") << answer;
  for (const char* named : {"kept()", "nothing was dropped"})
    EXPECT_NE(answer.find(named), std::string::npos) << named << ": " << answer;
  EXPECT_EQ(policies(), "it_and_owner:2,only_it:1") << "nothing went";
  EXPECT_EQ(SUPER_SQL("SELECT has_table_privilege(" + literal(role) + ", " + literal(guarded) + ", 'SELECT')"), "t");

  svrsys_test::pg_as(role, "pw-" + login, database, "DROP FUNCTION " + role + ".kept()");
  notices.clear();
  EXPECT_EQ(refusal(admin, drop), "");
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "0");
  std::erase(other_roles, login);
  EXPECT_EQ(policies(), "it_and_owner:1");
  const std::string owned = " on table " + guarded + " (" + a + "'s)";
  for (const std::string& named :
       {std::string("the rights others had given it went with it: "), "table " + guarded + " (" + a + "'s)",
        "others' policies that named it alone were dropped: policy only_it" + owned,
        "others' policies that named it beside other roles name those alone now: policy it_and_owner" + owned})
    EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                            [&](const std::string& n) { return n.find(named) != std::string::npos; }),
              1)
        << named << ": " << (notices.empty() ? std::string("no notice") : notices.front());
}

// The administrator owns the catalogue's tables, and a table's owner can make a read of it run
// her code (an index's predicate, evaluated when a statement on the table is planned): the
// creation and the drop of a login read the catalogue with the administrator's own rights, never
// the cluster's superuser's, and the routine that reads it refuses a superuser.
TEST_F(LoginNames, TheCatalogueIsReadWithTheAdministratorsRightsNeverTheSuperusers) {
  two_roads::Session admin(database, svrsys_test::env("GVB_ADMIN_USER"), password());
  ASSERT_TRUE(admin.ok());
  std::vector<std::string> notices;
  PQsetNoticeReceiver(admin.pg, keep_notice, &notices);
  ASSERT_EQ(admin.run("CREATE FUNCTION gvb.reader_seen() RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $f$ BEGIN "
                      "RAISE NOTICE 'catalogue read by %', current_user; RETURN true; END $f$; "
                      "CREATE INDEX reader_seen ON gvb.locators (name) WHERE gvb.reader_seen()"),
            "");
  const std::string login = "Read_" + std::to_string(getpid());
  notices.clear();
  EXPECT_EQ(refusal(admin, "CALL gvbcli.create_login_role(" + literal(login) + ", 'pw', true)"), "");
  EXPECT_EQ(refusal(admin, "CALL gvbcli.drop_login_role(" + literal(login) + ")"), "");
  const std::string seen = "catalogue read by ";
  int reads = 0;
  for (const std::string& notice : notices) {
    if (notice.find(seen) == std::string::npos) continue;
    ++reads;
    EXPECT_NE(notice.find(seen + svrsys_test::env("GVB_ADMIN_USER") + "\n"), std::string::npos) << notice;
  }
  EXPECT_GE(reads, 2) << "the creation and the drop each read the locators";
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(folded(login))), "0");
  EXPECT_EQ(admin.run("DROP INDEX gvb.reader_seen; DROP FUNCTION gvb.reader_seen()"), "");
  two_roads::Session super(database, svrsys_test::env("GVB_SUPER_USER"), [] {
    std::string text;
    std::getline(std::ifstream(svrsys_test::env("GVB_SUPER_PASSWORD_FILE")), text);
    return text;
  }());
  ASSERT_TRUE(super.ok());
  EXPECT_EQ(refusal(super, "SELECT gvbcli.catalogue_rows_of('X')").substr(0, 5), "42501");
}

}  // namespace
