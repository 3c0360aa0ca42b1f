// A grant through the client gives the grantee what he needs to use what it names: a table of a
// plain user, with a point layer or without one, granted on either road with the table's or the
// layer's call, is loaded and read by the grantee on both roads with nothing granted by hand; a
// grant the granting user cannot complete is refused with its text and gives nothing; the revoke
// takes back the rights it names, and the schema's use the grant gave only while nothing else the
// grantee reaches there needs it (what the owner gave by hand stays); a name reaches the
// statements as a name, never as SQL.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::TwoRoads;
using two_roads::Window;
using two_roads::connection_text;
using two_roads::stream_text;

constexpr int32_t kSelect = 2, kInsert = 8;
const GV_ENVELOPE kEverywhere = {-99, -99, 100000, 100000};

#define USER_SQL(text) svrsys_test::pg_as(user_role(), user_password(), database, (text))
// What the catalogue says of anyone's rights, read by the cluster's superuser.
#define SUPER_SQL(text) svrsys_test::pg_super(database, (text))
// Whether a role may use the plain user's schema, and the system's records of a use of it its
// grants gave him.
#define USES_SCHEMA(role) sql("SELECT has_schema_privilege('" + (role) + "', '" + user_role() + "', 'USAGE')")
#define USE_RECORDS(role)                                                                                   \
  SUPER_SQL("SELECT count(*) FROM gvbcli.schema_uses_given g JOIN pg_roles r ON r.oid = g.grantee WHERE " \
            "r.rolname = '" + (role) + "'")

enum class Call { kTable, kLayer };

struct GrantCase {
  const char* name;
  bool layer;
  Call call;
  bool grantor_direct;
};
constexpr GrantCase kGrantCases[] = {
    {"no layer, the table's grant, directly", false, Call::kTable, true},
    {"no layer, the table's grant, through the listener", false, Call::kTable, false},
    {"a layer, the table's grant, directly", true, Call::kTable, true},
    {"a layer, the table's grant, through the listener", true, Call::kTable, false},
    {"a layer, the layer's grant, directly", true, Call::kLayer, true},
    {"a layer, the layer's grant, through the listener", true, Call::kLayer, false},
};

int grant(GV_CONNECTION* c, const GrantCase& g, const std::string& table, int32_t rights, const std::string& grantee) {
  return g.call == Call::kLayer ? GV_layer_grant_access(c, table.c_str(), "SHAPE", rights, 0, grantee.c_str())
                                : GV_table_grant_access(c, table.c_str(), rights, 0, grantee.c_str());
}
int revoke(GV_CONNECTION* c, const GrantCase& g, const std::string& table, int32_t rights, const std::string& grantee) {
  return g.call == Call::kLayer ? GV_layer_revoke_access(c, table.c_str(), "SHAPE", rights, grantee.c_str())
                                : GV_table_revoke_access(c, table.c_str(), rights, grantee.c_str());
}

// Rows named <tag><n> loaded buffered (with a point each when the table has a layer), the stream
// flushed and freed: 0, or the first failure with its text.
int load(GV_CONNECTION* c, const std::string& table, bool layer, const std::string& tag, int rows, std::string* text) {
  const two_roads::PointShape point;
  GV_STREAM* s = nullptr;
  const char* columns[] = {"NAME", "SHAPE"};
  int rc = point.shape ? GV_stream_create(c, &s) : -1;
  if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), layer ? 2 : 1, columns);
  if (rc == 0) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
  for (int row = 0; rc == 0 && row < rows; ++row) {
    rc = GV_stream_set_string(s, 1, (tag + std::to_string(row)).c_str());
    if (rc == 0 && layer) rc = GV_stream_set_shape(s, 2, point.shape);
    if (rc == 0) rc = GV_stream_execute(s);
  }
  if (rc == 0) rc = GV_stream_flush_buffered_writes(s);
  if (rc != 0) *text = s ? stream_text(s) : connection_text(c);
  if (s) {
    const int freed = GV_stream_free(s);
    if (rc == 0 && freed != 0) *text = connection_text(c);
    if (rc == 0) rc = freed;
  }
  return rc;
}

// The rows the connection reads from the table: through a window on the layer, or every row's
// name without one. The count, or the failing status with its text.
long read_rows(GV_CONNECTION* c, const std::string& table, bool layer, std::string* text) {
  if (layer) {
    Window window;
    const int rc = window.set_up(c, table, kEverywhere);
    if (rc != 0) {
      *text = window.stream() ? stream_text(window.stream()) : connection_text(c);
      return rc;
    }
    const long rows = window.run();
    if (rows < 0) *text = stream_text(window.stream());
    return rows;
  }
  GV_STREAM* s = nullptr;
  int rc = GV_stream_create(c, &s);
  const std::string select = "SELECT NAME FROM " + table;
  if (rc == 0) rc = GV_stream_prepare_sql(s, select.c_str());
  if (rc == 0) rc = GV_stream_execute(s);
  long rows = 0;
  while (rc == 0 && (rc = GV_stream_fetch(s)) == 0) ++rows;
  if (rc != -4 && s) *text = stream_text(s);
  if (s) GV_stream_free(s);
  return rc == -4 ? rows : rc;
}

// The integer the connection's query answers in its first row's first column, or the failing
// status with its text.
long client_value(GV_CONNECTION* c, const std::string& query, std::string* text) {
  GV_STREAM* s = nullptr;
  int rc = GV_stream_create(c, &s);
  if (rc == 0) rc = GV_stream_prepare_sql(s, query.c_str());
  if (rc == 0) rc = GV_stream_execute(s);
  if (rc == 0) rc = GV_stream_fetch(s);
  int32_t value = 0;
  if (rc == 0) rc = GV_stream_get_integer(s, 1, &value);
  if (rc != 0) *text = s ? stream_text(s) : connection_text(c);
  if (s) GV_stream_free(s);
  return rc == 0 ? value : rc;
}

// The SQLSTATE of a statement's refusal on a libpq session ("none" when it is not refused).
std::string refusal_state(two_roads::Session& s, const std::string& text) {
  PGresult* r = PQexec(s.pg, text.c_str());
  const char* state = PQresultStatus(r) == PGRES_FATAL_ERROR ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  std::string out = state ? state : "none";
  PQclear(r);
  return out;
}

// A plain user's table (named for the case), with a point layer or without, granted SELECT and
// INSERT to a login of his own through the client, as the case says: the grant answers 0, and the
// grantee then loads the table and reads it on both roads, nothing granted by hand. Revoked through
// the same call, both rights: he reads and loads it no more, and the schema's use the grant gave
// him goes with them.
TEST_F(TwoRoads, AGrantThroughTheClientLetsTheGranteeLoadAndReadTheTableOnBothRoads) {
  int round = 0;
  for (const GrantCase& g : kGrantCases) {
    SCOPED_TRACE(g.name);
    const std::string grantee = add_other_role("grantee" + std::to_string(round) + "_");
    const std::string table = "GRANTED_" + std::to_string(round++);
    const std::string qualified = svrsys_test::upper(user_role()) + "." + table;
    GV_CONNECTION* owner = connect(g.grantor_direct);
    ASSERT_NE(owner, nullptr);
    GV_COLUMN_DEF names[1] = {name_column()};
    ASSERT_EQ(GV_table_create(owner, table.c_str(), 1, names, nullptr), 0) << connection_text(owner);
    if (g.layer) {
      ASSERT_GT(create_layer(owner, table), 0);
    }
    ASSERT_EQ(grant(owner, g, table, kSelect | kInsert, grantee), 0) << connection_text(owner);

    int loads = 0;
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "grantee direct" : "grantee through the listener");
      GV_CONNECTION* his = connect_as(direct, grantee, "pw-" + grantee);
      ASSERT_NE(his, nullptr);
      std::string text;
      EXPECT_EQ(load(his, qualified, g.layer, std::string("r") + (direct ? "d" : "l"), 5, &text), 0) << text;
      ++loads;
      text.clear();
      EXPECT_EQ(read_rows(his, qualified, g.layer, &text), 5L * loads) << text;
    }
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + user_role() + "." + table), "10");

    ASSERT_EQ(revoke(owner, g, table, kSelect | kInsert, grantee), 0) << connection_text(owner);
    EXPECT_EQ(SUPER_SQL("SELECT has_table_privilege('" + grantee + "', '" + user_role() + "." + table + "', 'SELECT') OR "
                  "has_table_privilege('" + grantee + "', '" + user_role() + "." + table + "', 'INSERT')"), "f");
    EXPECT_EQ(USES_SCHEMA(grantee), "f") << "the schema's use the grant gave goes with its rights";
    EXPECT_EQ(USE_RECORDS(grantee), "0");
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "revoked, grantee direct" : "revoked, grantee through the listener");
      GV_CONNECTION* his = connect_as(direct, grantee, "pw-" + grantee);
      ASSERT_NE(his, nullptr);
      std::string text;
      EXPECT_NE(load(his, qualified, g.layer, "after", 1, &text), 0);
      const long read = read_rows(his, qualified, g.layer, &text);
      EXPECT_LT(read, 0);
      if (!g.layer) {
        EXPECT_EQ(read, -25L) << "refused for want of the right: " << text;
      }
    }
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + user_role() + "." + table), "10");
    disconnect_all();
  }
}

// A grant the granting user cannot complete gives nothing and says why, on both roads: a grantee
// of her layer who holds the grant option (given by hand: a layer's grant gives none) passes its rights on to a third login, who lacks the use
// of her schema, which only she gives (-105, the text naming the schema); a grantee without the
// grant option passes what he cannot to a third login, who may use her schema or not (-105, the
// text naming the granting user's missing option, not the third's missing use).
// The third login holds no right on her table afterwards (nor the schema's use he lacked); her own
// grant then lets him read it.
TEST_F(TwoRoads, AGrantThatCannotBeCompletedGivesNothingAndSaysWhy) {
  const std::string middle = add_other_role("middle_");
  GV_CONNECTION* owner = connect(true);
  ASSERT_NE(owner, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  for (const char* table : {"PASSED_ON", "NOT_PASSED"}) {
    ASSERT_EQ(GV_table_create(owner, table, 1, names, nullptr), 0);
    ASSERT_GT(create_layer(owner, table), 0);
  }
  for (const char* table : {"PASSED_ON", "NOT_PASSED"}) {
    ASSERT_EQ(GV_layer_grant_access(owner, table, "SHAPE", kSelect | kInsert, 0, middle.c_str()), 0)
        << connection_text(owner);
  }
  // A layer's grant gives no grant option: she gives it by hand.
  ASSERT_EQ(USER_SQL("GRANT SELECT ON " + user_role() + ".passed_on TO " + middle + " WITH GRANT OPTION"), "");
  const std::string no_option = "the granting user " + svrsys_test::upper(middle) + " lacks the option to grant the "
                                "SELECT right on it, so none was given";
  const struct {
    const char* table;
    bool third_may_use_the_schema;
    std::string said;
  } refusals[] = {{"NOT_PASSED", false, no_option},
                  {"PASSED_ON", false, "the use of schema "},
                  {"NOT_PASSED", true, no_option}};
  for (const bool direct : {true, false}) {
    const std::string third = add_other_role(direct ? "third_d_" : "third_l_");
    const std::string usage = "SELECT has_schema_privilege('" + third + "', '" + user_role() + "', 'USAGE')";
    GV_CONNECTION* his = connect_as(direct, middle, "pw-" + middle);
    ASSERT_NE(his, nullptr);
    for (const auto& r : refusals) {
      SCOPED_TRACE(std::string(r.table) + (direct ? ", directly" : ", through the listener"));
      if (r.third_may_use_the_schema) {
        ASSERT_EQ(USER_SQL("GRANT USAGE ON SCHEMA " + user_role() + " TO " + third), "");
      }
      const std::string table = svrsys_test::upper(user_role()) + "." + r.table;
      EXPECT_EQ(GV_table_grant_access(his, table.c_str(), kSelect, 0, third.c_str()), -105);
      GV_ERROR record{};
      EXPECT_EQ(GV_connection_get_ext_error(his, &record), 0);
      EXPECT_EQ(record.error_code, -105) << "the record's code is the status the call answered";
      const std::string text = connection_text(his);
      EXPECT_NE(text.find("The grant of table " + table + " to " + third + " was refused: "), std::string::npos) << text;
      EXPECT_NE(text.find(r.said), std::string::npos) << text;
      const std::string stored = user_role() + "." + r.table;
      EXPECT_EQ(USER_SQL("SELECT has_table_privilege('" + third + "', '" + stored + "', 'SELECT')"), "f")
          << "he was given nothing";
      EXPECT_EQ(sql(usage), r.third_may_use_the_schema ? "t" : "f");
    }
  }
  const std::string third = other_roles.back();
  ASSERT_EQ(GV_layer_grant_access(owner, "PASSED_ON", "SHAPE", kSelect, 0, third.c_str()), 0);
  GV_CONNECTION* theirs = connect_as(false, third, "pw-" + third);
  ASSERT_NE(theirs, nullptr);
  std::string text;
  EXPECT_EQ(read_rows(theirs, svrsys_test::upper(user_role()) + ".PASSED_ON", true, &text), 0L) << text;
}

// A grant and revoke through the client change the rights they name and nothing else, on either
// road, with the table's call and the layer's. What the owner gave a user by hand in SQL (the use of
// her schema, a routine whose EXECUTE is PUBLIC's by default, one column of a table, a table
// granted to PUBLIC) still serves him after the client's grant and revoke of another of her
// tables, read in SQL and through the client on both roads. A user who held nothing of hers is
// left after them as before the grant: no right on the table and no use of her schema (nor a
// record of one), so his reads and loads are refused on both roads.
TEST_F(TwoRoads, AGrantAndRevokeThroughTheClientChangeWhatTheyNameAndNothingElse) {
  const std::string by_hand = add_other_role("byhand_");
  const std::string fresh = add_other_role("fresh_");
  GV_CONNECTION* owner = connect(false);
  ASSERT_NE(owner, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  for (const char* table : {"GRANTED", "PLAIN", "COLS", "OPEN_TO_ALL", "OTHER"})
    ASSERT_EQ(GV_table_create(owner, table, 1, names, nullptr), 0) << connection_text(owner);
  ASSERT_GT(create_layer(owner, "GRANTED"), 0);
  const std::string a = user_role();
  ASSERT_EQ(USER_SQL("CREATE FUNCTION " + a + ".answer() RETURNS integer LANGUAGE sql AS 'SELECT 42'"), "");
  ASSERT_EQ(USER_SQL("ALTER TABLE " + a + ".cols ADD COLUMN pub integer DEFAULT 7; INSERT INTO " + a +
                     ".cols (name) VALUES ('c'); INSERT INTO " + a + ".open_to_all (name) VALUES ('o'); INSERT INTO " +
                     a + ".other (name) VALUES ('x')"),
            "");
  ASSERT_EQ(USER_SQL("GRANT USAGE ON SCHEMA " + a + " TO " + by_hand + "; GRANT SELECT (pub) ON " + a + ".cols TO " +
                     by_hand + "; GRANT SELECT ON " + a + ".open_to_all TO PUBLIC"),
            "");
  two_roads::Session his(database, by_hand, "pw-" + by_hand);
  ASSERT_TRUE(his.ok());
  const std::vector<std::string> calls = {"SELECT " + a + ".answer()", "SELECT pub FROM " + a + ".cols",
                                          "SELECT count(*) FROM " + a + ".open_to_all"};
  const std::vector<std::string> answers = {"42", "7", "1"};
  auto answered = [&] {
    std::vector<std::string> out;
    for (const std::string& call : calls) out.push_back(his.run(call));
    return out;
  };
  ASSERT_EQ(answered(), answers);
  auto rights_of = [&](const std::string& role, const std::string& table) {
    return SUPER_SQL("SELECT string_agg(p, ',' ORDER BY p) FROM unnest(ARRAY['SELECT', 'INSERT', 'UPDATE', 'DELETE']) p "
               "WHERE has_table_privilege('" + role + "', '" + a + "." + table + "', p)");
  };
  const struct {
    const char* name;
    const char* table;
    Call call;
    bool grantor_direct;
  } rounds[] = {{"a layer, the layer's grant, directly", "GRANTED", Call::kLayer, true},
                {"a layer, the table's grant, through the listener", "GRANTED", Call::kTable, false},
                {"no layer, the table's grant, directly", "PLAIN", Call::kTable, true},
                {"no layer, the table's grant, through the listener", "PLAIN", Call::kTable, false}};
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    GV_CONNECTION* grantor = connect(r.grantor_direct);
    ASSERT_NE(grantor, nullptr);
    const GrantCase g{r.name, r.call == Call::kLayer, r.call, r.grantor_direct};
    for (const std::string& grantee : {by_hand, fresh}) {
      SCOPED_TRACE(grantee);
      const std::string before = rights_of(grantee, r.table);
      ASSERT_EQ(before, "");
      ASSERT_EQ(grant(grantor, g, r.table, kSelect | kInsert, grantee), 0) << connection_text(grantor);
      EXPECT_EQ(rights_of(grantee, r.table), "INSERT,SELECT");
      ASSERT_EQ(revoke(grantor, g, r.table, kSelect | kInsert, grantee), 0) << connection_text(grantor);
      EXPECT_EQ(rights_of(grantee, r.table), before);
    }
    EXPECT_EQ(answered(), answers) << "what she gave by hand still serves him";
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "his calls directly" : "his calls through the listener");
      GV_CONNECTION* through = connect_as(direct, by_hand, "pw-" + by_hand);
      ASSERT_NE(through, nullptr);
      const std::string client_calls[] = {"SELECT " + a + ".answer()", "SELECT pub FROM " + a + ".cols",
                                          "SELECT CAST(count(*) AS INTEGER) FROM " + a + ".open_to_all"};
      const long client_answers[] = {42, 7, 1};
      for (size_t i = 0; i < 3; ++i) {
        std::string text;
        EXPECT_EQ(client_value(through, client_calls[i], &text), client_answers[i]) << client_calls[i] << ": " << text;
      }
    }
  }
  EXPECT_EQ(USES_SCHEMA(by_hand), "t");
  EXPECT_EQ(USES_SCHEMA(fresh), "f") << "the use the grants gave went with their revokes";
  for (const std::string& grantee : {by_hand, fresh}) EXPECT_EQ(USE_RECORDS(grantee), "0");
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "the fresh user directly" : "the fresh user through the listener");
    GV_CONNECTION* theirs = connect_as(direct, fresh, "pw-" + fresh);
    ASSERT_NE(theirs, nullptr);
    std::string text;
    EXPECT_EQ(read_rows(theirs, svrsys_test::upper(a) + ".PLAIN", false, &text), -25L) << text;
    EXPECT_NE(text.find("permission denied for schema " + a), std::string::npos) << text;
    text.clear();
    EXPECT_EQ(load(theirs, svrsys_test::upper(a) + ".PLAIN", false, "no", 1, &text), -25) << text;
    EXPECT_NE(read_rows(theirs, svrsys_test::upper(a) + ".GRANTED", true, &text), 0L);
  }
}

// The use of her schema that a grant through the client gave a user who lacked it goes with the
// revoke only while nothing else he reaches there needs it: what she gives after the grant (a
// second table through the client; by hand a column right, a table to PUBLIC, a new routine whose
// EXECUTE is PUBLIC's by default) or makes there that no access list guards (an operator over a
// builtin function, a collation, a text search configuration) keeps it after the revoke, and
// serves him; once that is gone, the next revoke takes the use back with its record. On both
// roads.
TEST_F(TwoRoads, ARevokeTakesBackTheSchemasUseOnlyWhenNothingNewNeedsIt) {
  const std::string a = user_role();
  GV_CONNECTION* setup = connect(true);
  ASSERT_NE(setup, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  for (const char* table : {"KEPT_A", "KEPT_B", "COLS", "OPEN_TO_ALL"})
    ASSERT_EQ(GV_table_create(setup, table, 1, names, nullptr), 0) << connection_text(setup);
  ASSERT_EQ(USER_SQL("ALTER TABLE " + a + ".cols ADD COLUMN pub integer DEFAULT 7; INSERT INTO " + a +
                     ".cols (name) VALUES ('c'); INSERT INTO " + a + ".open_to_all (name) VALUES ('o')"),
            "");
  const struct {
    const char* what;
    const char* give;  // by hand (%s the grantee), or null for KEPT_B through the client
    const char* undo;
    const char* use;
    const char* answer;
  } kept_by[] = {
      {"a second table granted through the client", nullptr, nullptr, "SELECT count(*) FROM %A.kept_b", "0"},
      {"a column right given by hand", "GRANT SELECT (pub) ON %A.cols TO %s", "REVOKE SELECT (pub) ON %A.cols FROM %s",
       "SELECT pub FROM %A.cols", "7"},
      {"a table granted to PUBLIC by hand", "GRANT SELECT ON %A.open_to_all TO PUBLIC",
       "REVOKE SELECT ON %A.open_to_all FROM PUBLIC", "SELECT count(*) FROM %A.open_to_all", "1"},
      {"a routine made after the grant", "CREATE FUNCTION %A.later() RETURNS integer LANGUAGE sql AS 'SELECT 9'",
       "DROP FUNCTION %A.later()", "SELECT %A.later()", "9"},
      // Objects no access list guards: whoever may use the schema uses them.
      {"an operator over a builtin function made after the grant",
       "CREATE OPERATOR %A.=== (LEFTARG = integer, RIGHTARG = integer, FUNCTION = int4eq)",
       "DROP OPERATOR %A.=== (integer, integer)", "SELECT 3 OPERATOR(%A.===) 3", "t"},
      {"a collation made after the grant", "CREATE COLLATION %A.later_order FROM \"C\"",
       "DROP COLLATION %A.later_order", "SELECT 'a' < 'b' COLLATE %A.later_order", "t"},
      {"a text search configuration made after the grant",
       "CREATE TEXT SEARCH CONFIGURATION %A.later_search (COPY = pg_catalog.simple)",
       "DROP TEXT SEARCH CONFIGURATION %A.later_search", "SELECT to_tsvector('%A.later_search', 'Word')",
       "'word':1"},
  };
  auto filled = [&](const char* text, const std::string& grantee) {
    std::string out;
    for (const char* p = text; *p; ++p) {
      if (p[0] == '%' && p[1] == 'A') out += a, ++p;
      else if (p[0] == '%' && p[1] == 's') out += grantee, ++p;
      else out += *p;
    }
    return out;
  };
  int round = 0;
  for (const bool direct : {true, false}) {
    GV_CONNECTION* owner = connect(direct);
    ASSERT_NE(owner, nullptr);
    for (const auto& k : kept_by) {
      SCOPED_TRACE(std::string(k.what) + (direct ? ", directly" : ", through the listener"));
      const std::string grantee = add_other_role("kept" + std::to_string(round++) + "_");
      ASSERT_EQ(USES_SCHEMA(grantee), "f");
      ASSERT_EQ(GV_table_grant_access(owner, "KEPT_A", kSelect, 0, grantee.c_str()), 0) << connection_text(owner);
      EXPECT_EQ(USES_SCHEMA(grantee), "t");
      EXPECT_EQ(USE_RECORDS(grantee), "1");
      if (k.give) {
        ASSERT_EQ(USER_SQL(filled(k.give, grantee)), "");
      } else {
        ASSERT_EQ(GV_table_grant_access(owner, "KEPT_B", kSelect, 0, grantee.c_str()), 0) << connection_text(owner);
      }
      ASSERT_EQ(GV_table_revoke_access(owner, "KEPT_A", kSelect, grantee.c_str()), 0) << connection_text(owner);
      EXPECT_EQ(USES_SCHEMA(grantee), "t") << "kept for what needs it";
      {
        two_roads::Session his(database, grantee, "pw-" + grantee);
        EXPECT_EQ(his.run(filled(k.use, grantee)), k.answer);
      }
      if (k.undo) {
        ASSERT_EQ(USER_SQL(filled(k.undo, grantee)), "");
        ASSERT_EQ(GV_table_grant_access(owner, "KEPT_A", kSelect, 0, grantee.c_str()), 0) << connection_text(owner);
        EXPECT_EQ(USE_RECORDS(grantee), "1") << "the grant gave no use, so the first record stands";
        ASSERT_EQ(GV_table_revoke_access(owner, "KEPT_A", kSelect, grantee.c_str()), 0) << connection_text(owner);
      } else {
        ASSERT_EQ(GV_table_revoke_access(owner, "KEPT_B", kSelect, grantee.c_str()), 0) << connection_text(owner);
      }
      EXPECT_EQ(USES_SCHEMA(grantee), "f") << "nothing new needs it any more";
      EXPECT_EQ(USE_RECORDS(grantee), "0");
    }
  }
}

// A grant through the client inside a user transaction records the schema's use it gave in that
// transaction: rolled back, neither the use nor its record is left; committed, both stand until
// the revoke. PUBLIC as the grantee is given the use and has it taken back alike. On both roads.
// The administrator's drop of a login drops its records.
TEST_F(TwoRoads, TheRecordOfAUseGivenGoesWithItsTransactionAndPublicsUseWithItsRevoke) {
  const std::string a = user_role();
  GV_CONNECTION* setup = connect(true);
  ASSERT_NE(setup, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  for (const char* table : {"IN_UNIT", "FOR_ALL"})
    ASSERT_EQ(GV_table_create(setup, table, 1, names, nullptr), 0) << connection_text(setup);
  const std::string public_use = "SELECT EXISTS (SELECT 1 FROM pg_namespace n, aclexplode(n.nspacl) e WHERE n.nspname = '" +
                                 a + "' AND e.grantee = 0 AND e.privilege_type = 'USAGE')";
  const std::string public_records = "SELECT count(*) FROM gvbcli.schema_uses_given g JOIN pg_namespace n ON n.oid = "
                                     "g.schema_oid WHERE n.nspname = '" + a + "' AND g.grantee = 0";
  const std::string nobody = add_other_role("nobody_");
  int round = 0;
  for (const bool direct : {true, false}) {
    GV_CONNECTION* owner = connect(direct);
    ASSERT_NE(owner, nullptr);
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(std::string(commit ? "committed" : "rolled back") + (direct ? ", directly" : ", through the listener"));
      const std::string grantee = add_other_role("unit" + std::to_string(round++) + "_");
      ASSERT_EQ(GV_connection_start_transaction(owner), 0) << connection_text(owner);
      ASSERT_EQ(GV_table_grant_access(owner, "IN_UNIT", kSelect, 0, grantee.c_str()), 0) << connection_text(owner);
      EXPECT_EQ(USES_SCHEMA(grantee), "f") << "nothing is committed inside his transaction";
      ASSERT_EQ(commit ? GV_connection_commit_transaction(owner) : GV_connection_rollback_transaction(owner), 0)
          << connection_text(owner);
      EXPECT_EQ(USES_SCHEMA(grantee), commit ? "t" : "f");
      EXPECT_EQ(USE_RECORDS(grantee), commit ? "1" : "0");
      if (commit) {
        ASSERT_EQ(GV_table_revoke_access(owner, "IN_UNIT", kSelect, grantee.c_str()), 0) << connection_text(owner);
        EXPECT_EQ(USES_SCHEMA(grantee), "f");
        EXPECT_EQ(USE_RECORDS(grantee), "0");
      }
    }
    SCOPED_TRACE(direct ? "PUBLIC, directly" : "PUBLIC, through the listener");
    ASSERT_EQ(SUPER_SQL(public_use), "f");
    ASSERT_EQ(GV_table_grant_access(owner, "FOR_ALL", kSelect, 0, "PUBLIC"), 0) << connection_text(owner);
    EXPECT_EQ(SUPER_SQL(public_use), "t");
    EXPECT_EQ(SUPER_SQL(public_records), "1");
    {
      two_roads::Session anyone(database, nobody, "pw-" + nobody);
      EXPECT_EQ(anyone.run("SELECT count(*) FROM " + a + ".for_all"), "0");
    }
    ASSERT_EQ(GV_table_revoke_access(owner, "FOR_ALL", kSelect, "public"), 0) << connection_text(owner);
    EXPECT_EQ(SUPER_SQL(public_use), "f");
    EXPECT_EQ(SUPER_SQL(public_records), "0");
  }
  // The administrator's drop of a login drops the records of the uses grants gave it.
  const std::string dropped = add_other_role("dropped_");
  GV_CONNECTION* owner = connect(true);
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(GV_table_grant_access(owner, "IN_UNIT", kSelect, 0, dropped.c_str()), 0) << connection_text(owner);
  ASSERT_EQ(USE_RECORDS(dropped), "1");
  const std::string oid = SUPER_SQL("SELECT oid FROM pg_roles WHERE rolname = '" + dropped + "'");
  ASSERT_EQ(USER_SQL("REVOKE SELECT ON " + a + ".in_unit FROM " + dropped), "");
  ASSERT_EQ(SUPER_SQL("DROP SCHEMA " + dropped), "") << "his own schema, which holds nothing";
  EXPECT_EQ(sql("CALL gvbcli.drop_login_role('" + dropped + "')"), "");
  other_roles.pop_back();  // dropped already
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = '" + dropped + "'"), "0");
  EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM gvbcli.schema_uses_given WHERE grantee = " + oid), "0");
}

// Nobody but the schema's owner reaches the system's record of the uses its grants gave there: a
// plain user, the grantee himself or another, may neither read the records nor write or take back
// one for her schema, nor run the routines they are made with (42501); her own calls with
// arguments null, huge, of no role or of another's schema are refused or record nothing, and no
// server process fails. So a forged record cannot make her later grant and revoke through the
// client take the use she gave him by hand, on either road.
TEST_F(TwoRoads, OnlyTheSchemasOwnerRecordsOrTakesBackTheUseOfIt) {
  const std::string a = user_role();
  const std::string given = add_other_role("given_"), forger = add_other_role("forger_");
  GV_CONNECTION* setup = connect(true);
  ASSERT_NE(setup, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(setup, "LENT", 1, names, nullptr), 0) << connection_text(setup);
  ASSERT_EQ(USER_SQL("GRANT USAGE ON SCHEMA " + a + " TO " + given), "");
  const std::string schema = SUPER_SQL("SELECT oid FROM pg_namespace WHERE nspname = '" + a + "'");
  const std::string attempts[] = {
      "SELECT gvbcli.take_back_schema_use(" + schema + ", '" + given + "')",
      "SELECT gvbcli.record_schema_use(" + schema + ", NULL)",
      "SELECT gvbcli.record_schema_use(" + schema + ", '" + given + "')",
      "SELECT count(*) FROM gvbcli.schema_uses_given",
      "INSERT INTO gvbcli.schema_uses_given VALUES (" + schema + ", '" + given + "'::regrole, '{}')",
      "SELECT gvbcli.schema_rights(" + schema + ", 0)",
      "SELECT gvbcli.schema_use_grantee(" + schema + ", '" + given + "')",
  };
  const std::streamoff log_at = two_roads::server_log_size();
  for (const std::string& who : {given, forger}) {
    two_roads::Session session(database, who, "pw-" + who);
    ASSERT_TRUE(session.ok());
    for (const std::string& attempt : attempts) EXPECT_EQ(refusal_state(session, attempt), "42501") << who << ": " << attempt;
  }
  // Her own calls with arguments wrong, null, huge or of another owner's schema: refused, or
  // nothing recorded.
  const std::string forgers = SUPER_SQL("SELECT oid FROM pg_namespace WHERE nspname = '" + forger + "'");
  const struct {
    std::string call;
    const char* answer;
  } hers[] = {
      {"SELECT gvbcli.record_schema_use(NULL, '" + given + "')", "42501"},
      {"SELECT gvbcli.record_schema_use(4294967295, '" + given + "')", "42501"},
      {"SELECT gvbcli.take_back_schema_use(" + forgers + ", '" + given + "')", "42501"},
      {"SELECT gvbcli.record_schema_use(" + schema + ", 'no_such_role_" + given + "')", "f"},
      {"SELECT gvbcli.record_schema_use(" + schema + ", repeat('x', 100000))", "f"},
      {"SELECT gvbcli.take_back_schema_use(" + schema + ", NULL)", "f"},
  };
  {
    two_roads::Session session(database, a, user_password());
    ASSERT_TRUE(session.ok());
    for (const auto& h : hers) {
      const std::string state = refusal_state(session, h.call);
      EXPECT_EQ(state == "none" ? session.run(h.call) : state, h.answer) << h.call;
    }
  }
  EXPECT_EQ(two_roads::server_log_from(log_at).find("terminated by signal"), std::string::npos);
  EXPECT_EQ(USE_RECORDS(given), "0");
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "directly" : "through the listener");
    GV_CONNECTION* owner = connect(direct);
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(GV_table_grant_access(owner, "LENT", kSelect, 0, given.c_str()), 0) << connection_text(owner);
    EXPECT_EQ(USE_RECORDS(given), "0") << "he held the use already: the grant gave none";
    ASSERT_EQ(GV_table_revoke_access(owner, "LENT", kSelect, given.c_str()), 0) << connection_text(owner);
    EXPECT_EQ(USES_SCHEMA(given), "t") << "the use she gave by hand stays";
  }
}

// A grantee's name reaches the statements as a name, never as SQL: SESSION_USER, CURRENT_USER,
// CURRENT_ROLE and USER, in either case, and names with quotes, dots or a statement's tail name no
// role, so a grant or revoke of them, of a table or a layer, by its owner or by the administrator,
// on either road, is refused with the database's text and changes nobody's rights: the owner keeps
// his table and his schema. A user's name in another case names his role (user names ignore
// case): only his rights change. PUBLIC alone is the keyword (no role may take that name).
TEST_F(TwoRoads, AGranteesNameReachesTheStatementsAsANameAndChangesOnlyThatRolesRights) {
  const std::string m = add_other_role("owner_m_");
  const std::string mixed = add_other_role("MiXed_");
  std::string mixed_role = mixed;
  for (char& c : mixed_role) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + mixed_role + "'"), "1");
  GV_CONNECTION* admin = connect(true, true);
  ASSERT_NE(admin, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(admin, "ADMINS_OWN", 1, names, nullptr), 0) << connection_text(admin);
  GV_CONNECTION* his = connect_as(false, m, "pw-" + m);
  ASSERT_NE(his, nullptr);
  for (const char* table : {"HIS_LAYER", "HIS_PLAIN"})
    ASSERT_EQ(GV_table_create(his, table, 1, names, nullptr), 0) << connection_text(his);
  ASSERT_GT(create_layer(his, "HIS_LAYER"), 0);

  // Every right of every role on the three tables and their schemas.
  const std::string rights =
      "SELECT string_agg(coalesce(c.relacl::text, '-') || coalesce(n.nspacl::text, '-'), ' ' ORDER BY c.relname) "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
      "(n.nspname = '" + m + "' AND c.relname IN ('his_layer', 'his_plain')) OR (n.nspname = 'gvb' AND c.relname = "
      "'admins_own')";
  const std::string his_own = "SELECT has_table_privilege('" + m + "', '" + m + ".his_plain', 'SELECT') AND "
                              "has_table_privilege('" + m + "', '" + m + ".his_layer', 'INSERT') AND "
                              "has_schema_privilege('" + m + "', '" + m + "', 'USAGE')";
  ASSERT_EQ(SUPER_SQL(his_own), "t");

  const char* no_roles[] = {"SESSION_USER", "CURRENT_USER", "CURRENT_ROLE", "USER", "session_user", "Current_User",
                            "o'neil", "say\"hi", "a.b", "x; DROP TABLE gvb.layers"};
  for (const bool direct : {true, false}) {
    GV_CONNECTION* owner = connect_as(direct, m, "pw-" + m);
    GV_CONNECTION* administrator = connect(direct, true);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(administrator, nullptr);
    const std::string unchanged = SUPER_SQL(rights);
    for (const char* name : no_roles) {
      const struct {
        GV_CONNECTION* c;
        const char* table;
        Call call;
      } calls[] = {{owner, "HIS_LAYER", Call::kLayer}, {owner, "HIS_LAYER", Call::kTable},
                   {owner, "HIS_PLAIN", Call::kTable}, {administrator, "ADMINS_OWN", Call::kTable}};
      for (const auto& k : calls) {
        SCOPED_TRACE(std::string(name) + " on " + k.table + (k.call == Call::kLayer ? " by the layer's call" : "") +
                     (direct ? ", directly" : ", through the listener"));
        const GrantCase g{"", k.call == Call::kLayer, k.call, direct};
        for (const bool granting : {true, false}) {
          const int rc = granting ? grant(k.c, g, k.table, kSelect | kInsert, name)
                                  : revoke(k.c, g, k.table, kSelect | kInsert, name);
          EXPECT_NE(rc, 0) << (granting ? "grant" : "revoke");
          const std::string text = connection_text(k.c);
          EXPECT_NE(text.find("does not exist"), std::string::npos) << text;
          EXPECT_EQ(SUPER_SQL(rights), unchanged);
        }
      }
    }
    EXPECT_EQ(SUPER_SQL(his_own), "t") << "the owner keeps his table and his schema";

    // His name in another case: his role's rights alone change, and go again.
    const std::string shouted = svrsys_test::upper(mixed);
    for (const Call call : {Call::kLayer, Call::kTable}) {
      const GrantCase g{"", true, call, direct};
      ASSERT_EQ(grant(owner, g, "HIS_LAYER", kSelect, shouted), 0) << connection_text(owner);
      EXPECT_EQ(SUPER_SQL("SELECT has_table_privilege('" + mixed_role + "', '" + m + ".his_layer', 'SELECT')"), "t");
      ASSERT_EQ(revoke(owner, g, "HIS_LAYER", kSelect, shouted), 0) << connection_text(owner);
      EXPECT_EQ(SUPER_SQL("SELECT has_table_privilege('" + mixed_role + "', '" + m + ".his_layer', 'SELECT')"), "f");
    }
    EXPECT_EQ(SUPER_SQL(his_own), "t");
    // PUBLIC, in any case, is everyone.
    const GrantCase plain{"", false, Call::kTable, direct};
    ASSERT_EQ(grant(owner, plain, "HIS_PLAIN", kSelect, "Public"), 0) << connection_text(owner);
    EXPECT_EQ(SUPER_SQL("SELECT has_table_privilege('" + mixed_role + "', '" + m + ".his_plain', 'SELECT')"), "t");
    ASSERT_EQ(revoke(owner, plain, "HIS_PLAIN", kSelect, "public"), 0) << connection_text(owner);
    EXPECT_EQ(SUPER_SQL("SELECT has_table_privilege('" + mixed_role + "', '" + m + ".his_plain', 'SELECT')"), "f");
    EXPECT_EQ(SUPER_SQL(his_own), "t");
  }
}

// Refusals answer their statuses with their texts, on both roads: a grant or revoke the database
// refuses for want of a right -105, a statement refused for want of a privilege -25, a name that
// is no role the database's refusal. A plain user M holds SELECT on the owner's two tables (one
// with a layer) without the option to pass it on, and nothing on a third; C has no use of the
// owner's schema, D was given it by hand, X holds nothing of hers.
TEST_F(TwoRoads, RefusalsAnswerTheirStatusesWithTheirTexts) {
  const std::string m = add_other_role("passer_"), c = add_other_role("c_"), d = add_other_role("d_"),
                    x = add_other_role("x_");
  const std::string a = user_role(), owner_name = svrsys_test::upper(a);
  GV_CONNECTION* owner = connect(true);
  ASSERT_NE(owner, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  for (const char* table : {"NOLAYER", "WITHLAYER", "SECRET"})
    ASSERT_EQ(GV_table_create(owner, table, 1, names, nullptr), 0) << connection_text(owner);
  ASSERT_GT(create_layer(owner, "WITHLAYER"), 0);
  ASSERT_EQ(GV_table_grant_access(owner, "NOLAYER", kSelect, 0, m.c_str()), 0) << connection_text(owner);
  ASSERT_EQ(GV_layer_grant_access(owner, "WITHLAYER", "SHAPE", kSelect, 0, m.c_str()), 0) << connection_text(owner);
  ASSERT_EQ(USER_SQL("GRANT USAGE ON SCHEMA " + a + " TO " + d), "");
  enum class Kind { kGrant, kLayerGrant, kRevoke, kRead, kLoad };
  const struct {
    const char* what;
    const std::string* who;
    Kind kind;
    const char* table;
    const std::string* grantee;
    int status;
    const char* said;
  } cases[] = {
      {"M passes on a table without the option to C, who may not use the schema", &m, Kind::kGrant, "NOLAYER", &c,
       -105, "lacks the option to grant the SELECT right"},
      {"M passes on a table without the option", &m, Kind::kGrant, "NOLAYER", &d, -105,
       "lacks the option to grant the SELECT right"},
      {"M passes on a layer without the option", &m, Kind::kLayerGrant, "WITHLAYER", &d, -105,
       "lacks the option to grant the SELECT right"},
      {"M grants a table he holds nothing of", &m, Kind::kGrant, "SECRET", &d, -105, "holds no right on it"},
      {"M revokes on a table he holds nothing of", &m, Kind::kRevoke, "SECRET", &d, -105, "holds no right on it"},
      {"X grants in a schema he may not use", &x, Kind::kGrant, "NOLAYER", &d, -105, "holds no right on it"},
      {"X revokes in a schema he may not use", &x, Kind::kRevoke, "NOLAYER", &d, -105, "holds no right on it"},
      {"the owner grants to a name that is no role", nullptr, Kind::kGrant, "NOLAYER", nullptr, -51,
       "does not exist"},
      {"D reads a table of hers he holds nothing of", &d, Kind::kRead, "NOLAYER", nullptr, -25,
       "permission denied for table nolayer"},
      {"D loads a table of hers he holds nothing of", &d, Kind::kLoad, "NOLAYER", nullptr, -25,
       "permission denied for table"},
      {"X reads a table of hers in a schema he may not use", &x, Kind::kRead, "NOLAYER", nullptr, -25,
       "permission denied for schema"},
      {"X loads a table of hers in a schema he may not use", &x, Kind::kLoad, "NOLAYER", nullptr, -25,
       "permission denied for schema"},
      {"M loads a table he only reads", &m, Kind::kLoad, "NOLAYER", nullptr, -25, "lacks the INSERT right"},
  };
  const std::string nobody = "nobody_" + std::to_string(getpid());
  for (const bool direct : {true, false}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (direct ? ", directly" : ", through the listener"));
      GV_CONNECTION* conn = k.who ? connect_as(direct, *k.who, "pw-" + *k.who) : connect(direct);
      ASSERT_NE(conn, nullptr);
      const std::string table = owner_name + "." + k.table;
      const std::string grantee = k.grantee ? *k.grantee : nobody;
      std::string text;
      int rc = 0;
      switch (k.kind) {
        case Kind::kGrant:
          rc = GV_table_grant_access(conn, table.c_str(), kSelect, 0, grantee.c_str());
          text = connection_text(conn);
          break;
        case Kind::kLayerGrant:
          rc = GV_layer_grant_access(conn, table.c_str(), "SHAPE", kSelect, 0, grantee.c_str());
          text = connection_text(conn);
          break;
        case Kind::kRevoke:
          rc = GV_table_revoke_access(conn, table.c_str(), kSelect, grantee.c_str());
          text = connection_text(conn);
          break;
        case Kind::kRead:
          rc = static_cast<int>(read_rows(conn, table, false, &text));
          break;
        case Kind::kLoad:
          rc = load(conn, table, false, "no", 1, &text);
          break;
      }
      EXPECT_EQ(rc, k.status) << text;
      EXPECT_NE(text.find(k.said), std::string::npos) << text;
      if (k.kind == Kind::kGrant || k.kind == Kind::kLayerGrant || k.kind == Kind::kRevoke) {
        GV_ERROR record{};
        EXPECT_EQ(GV_connection_get_ext_error(conn, &record), 0);
        EXPECT_EQ(record.error_code, k.status) << "the record's code is the status the call answered";
      }
      disconnect_all();
    }
  }
  for (const std::string* grantee : {&c, &d})
    EXPECT_EQ(SUPER_SQL("SELECT has_table_privilege('" + *grantee + "', '" + a + ".nolayer', 'SELECT') OR "
                  "has_table_privilege('" + *grantee + "', '" + a + ".withlayer', 'SELECT') OR "
                  "has_table_privilege('" + *grantee + "', '" + a + ".secret', 'SELECT')"),
              "f")
        << "the refused grants gave nothing";
  EXPECT_EQ(sql("SELECT has_schema_privilege('" + c + "', '" + a + "', 'USAGE')"), "f");
}

// A login's name stands in the system's SQL, unquoted, as its schema and its objects' owner, so
// the administrator's routine makes only logins whose names read there as names of their own, in
// either case (user names ignore the case of A to Z, as the database folds them): letters A to
// Z, any character beyond ASCII (an accented letter), digits and underscores, no digit first, no
// word SQL reserves, at most the 31 bytes of the system's name fields and the 30 characters of a
// layer's owner. Any other name is refused with its status and a text saying why, and no role is
// made, nor one of the name cut. Each login made so connects under its name on both roads (its
// first connection makes its log-file tables), makes a layer of its own, loads, lists and reads
// it and keeps a log file of its rows; its table's truncation behind a lock of its own answers
// within the bound (LOCKWAIT 2 here); and it is granted and revoked another user's table and
// layer by that name.
class NamedLogins : public TwoRoads {
 protected:
  static constexpr int kLockWait = 2;
  NamedLogins() { more_defs = "LOCKWAIT " + std::to_string(kLockWait) + "\n"; }
};

TEST_F(NamedLogins, LoginsNamedWithAccentedLettersOrInMixedCaseWorkOnBothRoadsAndNamesSQLCannotCarryAreRefused) {
  const std::string tag = std::to_string(getpid());
  two_roads::Session admin(database, svrsys_test::env("GVB_ADMIN_USER"), password());
  ASSERT_TRUE(admin.ok());
  auto literal = [](const std::string& text) {
    std::string quoted = "'";
    for (const char ch : text) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    return quoted + "'";
  };
  const std::string only = "may hold only letters (A to Z in either case, or any character beyond ASCII";
  const std::string too_long = "is longer than 31 bytes, the most a login name may hold";
  std::string wide;  // 32 bytes of accented letters
  while (wide.size() < 32) wide += "\xc3\xa9";
  const struct {
    std::string name;
    const char* state;
    std::string said;
  } refused[] = {{"o'neil_" + tag, "42602", only},
                 {"say\"hi_" + tag, "42602", only},
                 {"two words_" + tag, "42602", only},
                 {"dotted.name_" + tag, "42602", only},
                 {"semi;colon_" + tag, "42602", only},
                 {"9lives_" + tag, "42602", only},
                 {"long_" + tag + std::string(27 - tag.size(), 'x'), "42622", too_long},
                 {wide, "42622", too_long},
                 {"user", "42602", "a word SQL reserves"},
                 {"SESSION_USER", "42602", "a word SQL reserves"},
                 {"Current_Role", "42602", "a word SQL reserves"},
                 {"public", "42602", "a word SQL reserves"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name + " (" + std::to_string(r.name.size()) + " bytes)");
    PGresult* answer = PQexec(admin.pg, ("CALL gvbcli.create_login_role(" + literal(r.name) + ", 'pw', true)").c_str());
    const char* state = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
    EXPECT_STREQ(state ? state : "none", r.state);
    const std::string text = PQresultErrorMessage(answer);
    PQclear(answer);
    EXPECT_NE(text.find(r.said), std::string::npos) << text;
    EXPECT_EQ(admin.run("SELECT count(*) FROM pg_roles WHERE lower(rolname) = lower(" + literal(r.name) +
                        ") OR (length(rolname) >= 8 AND starts_with(lower(" + literal(r.name) + "), lower(rolname)))"),
              "0")
        << "no role was made, nor one of the name cut";
  }

  // Made as given; the role keeps its name with A to Z in lower case. The last fills the 31 bytes.
  std::string full = "\xc3\x86r\xc3\xb8_";  // "Ærø_"
  while (full.size() + tag.size() + 2 <= 31) full += "\xc3\xbc";  // "ü"
  if (full.size() + tag.size() < 31) full += "_";
  const std::string prefixes[] = {"\xc3\x89mile_Gr\xc3\xb6\xc3\x9f" "e_",  // "Émile_Größe_"
                                  "MixedCase_\xc3\xa4_",                  // "MixedCase_ä_"
                                  "\xe5\x9c\xb0\xe5\x9b\xb3_",            // two CJK letters first
                                  "Zo_MiXed_", full};
  GV_CONNECTION* owner = connect(false);
  ASSERT_NE(owner, nullptr);
  GV_COLUMN_DEF plain[1] = {name_column()};
  ASSERT_EQ(GV_table_create(owner, "FOR_NAMED", 1, plain, nullptr), 0) << connection_text(owner);
  ASSERT_EQ(GV_table_create(owner, "FOR_NAMED_LAYER", 1, plain, nullptr), 0) << connection_text(owner);
  ASSERT_GT(create_layer(owner, "FOR_NAMED_LAYER"), 0);
  const std::string owners = svrsys_test::upper(user_role());
  // A password of its own that fits the connection's 31 bytes beside a name that fills its own.
  const std::string secret = "pw-" + tag;
  int round = 0;
  for (const std::string& prefix : prefixes) {
    const std::string login = add_other_role(prefix, secret);
    SCOPED_TRACE(login + " (" + std::to_string(login.size()) + " bytes)");
    ASSERT_LE(login.size(), 31u);
    std::string role = login;
    for (char& ch : role) ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    ASSERT_EQ(SUPER_SQL("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(role)), "1");
    const std::string schema = "\"" + role + "\"";
    std::string shouted = login;
    for (char& ch : shouted) ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;

    auto numbered = numbered_columns();
    int loads = 0;
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "directly" : "through the listener");
      GV_CONNECTION* its = connect_as(direct, login, secret);
      ASSERT_NE(its, nullptr);
      if (direct) {
        EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM pg_tables WHERE schemaname = " + literal(role) +
                            " AND tablename IN ('gvb_logfiles', 'gvb_logfile_data')"),
                  "2")
            << "its first connection made its log-file tables";
        ASSERT_EQ(GV_table_create(its, "OWN_LAYER", 2, numbered.data(), nullptr), 0) << connection_text(its);
        ASSERT_GT(create_layer(its, "OWN_LAYER"), 0);
      }
      std::string text;
      ASSERT_EQ(load(its, "OWN_LAYER", true, direct ? "d" : "l", 5, &text), 0) << text;
      ++loads;
      EXPECT_EQ(read_rows(its, shouted + ".OWN_LAYER", true, &text), 5L * loads) << text;
      EXPECT_EQ(read_rows(its, "OWN_LAYER", true, &text), 5L * loads) << text;

      GV_LAYERINFO** layers = nullptr;
      int32_t count = 0;
      ASSERT_EQ(GV_layer_get_info_list(its, &layers, &count), 0) << connection_text(its);
      std::vector<std::string> listed;
      for (int32_t i = 0; i < count; ++i) {
        char table[512] = {0}, column[256] = {0};
        if (GV_layerinfo_get_spatial_column(layers[i], table, column) == 0) listed.push_back(table);
      }
      GV_layer_free_info_list(count, layers);
      const std::string own = shouted + ".OWN_LAYER";
      auto names_its_layer = [&](const std::string& t) {
        return t == own ||
               (t.size() > own.size() && t.compare(t.size() - own.size() - 1, std::string::npos, "." + own) == 0);
      };
      EXPECT_EQ(std::count_if(listed.begin(), listed.end(), names_its_layer), 1)
          << "its layer is listed under its name";

      std::vector<int32_t> ids;
      const std::string stored = SUPER_SQL("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM " + schema +
                                           ".own_layer");
      for (size_t at = 0; at < stored.size();) {
        const size_t comma = stored.find(',', at);
        ids.push_back(std::stoi(stored.substr(at, comma - at)));
        at = comma == std::string::npos ? stored.size() : comma + 1;
      }
      ASSERT_EQ(ids.size(), 5u * loads);
      // Its log file named as its own (qualified by its name through the listener).
      const std::string log = direct ? "KEPT_D" : shouted + ".KEPT_L";
      EXPECT_EQ(into_log_file(its, log, "OWN_LAYER", ids), static_cast<int>(ids.size())) << connection_text(its);
    }

    // Behind a session of its own that holds its table in SQL, the table's truncation answers
    // the lock status within the bound, before the holder lets go (once the answer came; two
    // minutes are a safety net only), and truncates nothing.
    {
      two_roads::Session holder(database, role, secret);
      ASSERT_TRUE(holder.ok());
      ASSERT_EQ(holder.run("BEGIN"), "");
      ASSERT_EQ(holder.run("LOCK TABLE " + schema + ".own_layer IN ACCESS SHARE MODE"), "");
      GV_CONNECTION* its = connect_as(round % 2 == 0, login, secret);
      ASSERT_NE(its, nullptr);
      std::atomic<bool> answered{false}, let_go{false};
      std::thread release([&] {
        const auto latest = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWait + 120);
        while (!answered.load() && std::chrono::steady_clock::now() < latest)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        let_go = true;
        holder.run("COMMIT");
      });
      const int truncated = GV_table_truncate(its, "OWN_LAYER");
      const bool before_the_holder_ended = !let_go.load();
      answered = true;
      release.join();
      const std::string text = connection_text(its);
      EXPECT_EQ(truncated, -248) << text;
      EXPECT_TRUE(before_the_holder_ended);
      EXPECT_NE(text.find(shouted + ".OWN_LAYER"), std::string::npos) << text;
    }
    EXPECT_EQ(SUPER_SQL("SELECT count(*) FROM " + schema + ".own_layer"), "10");

    // Another user grants it her table and her layer by its name, and revokes them.
    const bool grantor_direct = round++ % 2 == 0;
    GV_CONNECTION* grantor = connect(grantor_direct);
    ASSERT_NE(grantor, nullptr);
    ASSERT_EQ(GV_table_grant_access(grantor, "FOR_NAMED", kSelect, 0, login.c_str()), 0) << connection_text(grantor);
    ASSERT_EQ(GV_layer_grant_access(grantor, "FOR_NAMED_LAYER", "SHAPE", kSelect, 0, login.c_str()), 0)
        << connection_text(grantor);
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "granted, directly" : "granted, through the listener");
      GV_CONNECTION* its = connect_as(direct, login, secret);
      ASSERT_NE(its, nullptr);
      std::string text;
      EXPECT_EQ(read_rows(its, owners + ".FOR_NAMED", false, &text), 0L) << text;
      EXPECT_EQ(read_rows(its, owners + ".FOR_NAMED_LAYER", true, &text), 0L) << text;
    }
    ASSERT_EQ(GV_table_revoke_access(grantor, "FOR_NAMED", kSelect, login.c_str()), 0) << connection_text(grantor);
    ASSERT_EQ(GV_layer_revoke_access(grantor, "FOR_NAMED_LAYER", "SHAPE", kSelect, login.c_str()), 0)
        << connection_text(grantor);
    for (const char* table : {"for_named", "for_named_layer"})
      EXPECT_EQ(SUPER_SQL("SELECT has_table_privilege(" + literal(role) + ", '" + user_role() + "." + table +
                          "', 'SELECT')"),
                "f");
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "revoked, directly" : "revoked, through the listener");
      GV_CONNECTION* its = connect_as(direct, login, secret);
      ASSERT_NE(its, nullptr);
      std::string text;
      EXPECT_EQ(read_rows(its, owners + ".FOR_NAMED", false, &text), -25L) << text;
      EXPECT_LT(read_rows(its, owners + ".FOR_NAMED_LAYER", true, &text), 0L);
    }
    disconnect_all();
  }
}

}  // namespace
