// A grant through the client gives the grantee what he needs to use what it names: a table of a
// plain user, with a point layer or without one, granted on either road with the table's or the
// layer's call, is loaded and read by the grantee on both roads with nothing granted by hand; a
// grant the granting user cannot complete is refused with its text and gives nothing; the revoke
// of his last right in the schema closes the table and the schema to him again, and keeps the
// schema's use while another right of his there needs it.
#include <string>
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

// A plain user's table (named for the case), with a point layer or without, granted SELECT and
// INSERT to a login of his own through the client, as the case says: the grant answers 0, and the
// grantee then loads the table and reads it on both roads, nothing granted by hand. Revoked through
// the same call, both rights: he reads and loads it no more, and the schema is closed to him.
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
    EXPECT_EQ(sql("SELECT has_schema_privilege('" + grantee + "', '" + user_role() + "', 'USAGE')"), "f")
        << "his last right went, and the schema's use with it";
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "revoked, grantee direct" : "revoked, grantee through the listener");
      GV_CONNECTION* his = connect_as(direct, grantee, "pw-" + grantee);
      ASSERT_NE(his, nullptr);
      std::string text;
      EXPECT_NE(load(his, qualified, g.layer, "after", 1, &text), 0);
      EXPECT_LT(read_rows(his, qualified, g.layer, &text), 0);
    }
    EXPECT_EQ(USER_SQL("SELECT count(*) FROM " + user_role() + "." + table), "10");
    disconnect_all();
  }
}

// A grant the granting user cannot complete gives nothing and says why, on both roads: a grantee
// of her layer passes its rights on to a third login, who lacks the use of her schema, which only
// she gives (-105, the text naming the schema); a grantee without the grant option passes what he
// cannot to a third login who may use her schema (-105, the text saying so).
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
  const struct {
    const char* table;
    bool third_may_use_the_schema;
    const char* said;
  } refusals[] = {{"PASSED_ON", false, "the use of schema " }, {"NOT_PASSED", true, "without the option to grant them"}};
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

// The revoke of the grantee's last right on a table keeps the use of the schema while another
// right of his there needs it, whoever gave that right: on another of her tables, given in SQL,
// and on a routine of hers; once nothing of his is left there, it goes.
TEST_F(TwoRoads, TheSchemasUseStaysWhileAnotherRightOfHisThereNeedsIt) {
  const std::string grantee = add_other_role("kept_");
  GV_CONNECTION* owner = connect(false);
  ASSERT_NE(owner, nullptr);
  GV_COLUMN_DEF names[1] = {name_column()};
  ASSERT_EQ(GV_table_create(owner, "GRANTED", 1, names, nullptr), 0);
  ASSERT_GT(create_layer(owner, "GRANTED"), 0);
  ASSERT_EQ(GV_table_create(owner, "OTHER", 1, names, nullptr), 0);
  USER_SQL("CREATE FUNCTION " + user_role() + ".answer() RETURNS integer LANGUAGE sql AS 'SELECT 42'");
  const std::string usage = "SELECT has_schema_privilege('" + grantee + "', '" + user_role() + "', 'USAGE')";
  const struct {
    const char* what;
    std::string give, take;
  } rights[] = {
      {"SELECT on another table, given in SQL", "GRANT SELECT ON " + user_role() + ".other TO " + grantee,
       "REVOKE SELECT ON " + user_role() + ".other FROM " + grantee},
      {"EXECUTE on her routine", "GRANT EXECUTE ON FUNCTION " + user_role() + ".answer() TO " + grantee,
       "REVOKE EXECUTE ON FUNCTION " + user_role() + ".answer() FROM " + grantee},
  };
  for (const auto& right : rights) {
    SCOPED_TRACE(right.what);
    ASSERT_EQ(GV_layer_grant_access(owner, "GRANTED", "SHAPE", kSelect | kInsert, 0, grantee.c_str()), 0);
    ASSERT_EQ(USER_SQL(right.give), "");
    ASSERT_EQ(GV_layer_revoke_access(owner, "GRANTED", "SHAPE", kSelect | kInsert, grantee.c_str()), 0)
        << connection_text(owner);
    EXPECT_EQ(sql(usage), "t") << "another right of his there keeps it";
    ASSERT_EQ(USER_SQL(right.take), "");
    ASSERT_EQ(GV_layer_grant_access(owner, "GRANTED", "SHAPE", kSelect, 0, grantee.c_str()), 0);
    ASSERT_EQ(GV_layer_revoke_access(owner, "GRANTED", "SHAPE", kSelect, grantee.c_str()), 0);
    EXPECT_EQ(sql(usage), "f") << "his last right there went";
  }
}

}  // namespace
