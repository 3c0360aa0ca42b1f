// Table listing, permissions, grants, indexes and statistics on the private cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/svrsys/layer/layer_fixture.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_tables.h"
#include "system/gvb_status.h"

// The texts the library prepares: the last one, and all of them since the test cleared them.
static std::string g_last_text;
// Grows with each prepared statement, so a test clears it before the call it wants to look at;
// otherwise a text from an earlier call could satisfy the search.
static std::vector<std::string> g_texts;
// The names follow the linker's --wrap option: calls to SQLPrepare arrive at __wrap_SQLPrepare,
// and __real_SQLPrepare is the driver manager's own function.
extern "C" SQLRETURN __real_SQLPrepare(SQLHSTMT, SQLCHAR*, SQLINTEGER);
// Notes the text before passing the call on, so a statement that the database then refuses is
// recorded too. The copy ignores the length argument and relies on the text ending in a null.
extern "C" SQLRETURN __wrap_SQLPrepare(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  g_last_text = reinterpret_cast<const char*>(text);
  g_texts.push_back(g_last_text);
  return __real_SQLPrepare(s, text, length);
}

namespace {

// GVB.MV is multiversioned with registration id 5.
int32_t versioned_of(void*, const char* name, REGISTRATION* out) {
  // Takes the place of the registry lookup in the statistics test. Any name that contains MV, in
  // either case, counts as registered; for others it returns -220 and leaves the output untouched.
  if (svrsys_test::upper(name).find("MV") == std::string::npos) return -220;
  *out = REGISTRATION{};
  out->registration_id = 5;
  out->object_flags = 8;
  return 0;
}

using svrsys_test::env;
using svrsys_test::upper;

// Adds to the layer fixture a schema owned by the test role and a second one, lst, for tables the
// role reaches only through grants. The helpers turn the library's lists and the catalogue's grant
// letters into values a test can compare.
class Tables : public layer_test::LayerTest {
 protected:
  std::string admin = upper(env("GVB_ADMIN_USER"));
  std::string user;  // the test role, upper case

  void SetUp() override {
    LayerTest::SetUp();
    // Can be set only after the base set-up, which provides the role. The catalogue views and the
    // listings show names in upper case, while statements use the role as it stands.
    user = upper(role);
    // The tables view comes with the table description; a plain one stands in until then.
    sql("DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_views WHERE schemaname = 'syscat' AND viewname = 'tables') THEN "
        "CREATE VIEW syscat.tables AS SELECT upper(n.nspname)::VARCHAR(128) AS tabschema, "
        "upper(c.relname)::VARCHAR(128) AS tabname, upper(pg_get_userbyid(c.relowner))::VARCHAR(128) AS definer "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'v') "
        "AND n.nspname NOT IN ('pg_catalog', 'information_schema'); GRANT SELECT ON syscat.tables TO PUBLIC; "
        "END IF; END$$");
    // Dropping first clears what an interrupted run may have left, as its tear-down would not have
    // run.
    super_sql("DROP SCHEMA IF EXISTS " + role + " CASCADE; CREATE SCHEMA " + role + " AUTHORIZATION " + role);
    sql("DROP SCHEMA IF EXISTS lst CASCADE; CREATE SCHEMA lst");
    // The registry tells the administrator's tables from the system's in his schema.
    if (DB_instance_registry_table_exists(instance) != 0) {
      const DBTUNE_SYSTEM_STORAGE storage{};
      // A fatal failure here ends the set-up, and GoogleTest then skips the test body but still
      // runs TearDown.
      ASSERT_EQ(DB_instance_registry_table_create(instance, &storage), 0);
    }
  }
  // The base tear-down comes first, so sql and super_sql must still work after it; the two schemas
  // go with everything the tests made in them.
  void TearDown() override {
    LayerTest::TearDown();
    super_sql("DROP SCHEMA IF EXISTS " + role + " CASCADE");
    sql("DROP SCHEMA IF EXISTS lst CASCADE");
  }
  // The superuser creates the table and then hands it over, so the role is its owner without
  // needing a connection of its own. The result is the qualified name.
  std::string own_table(const std::string& name) {
    super_sql("CREATE TABLE " + role + "." + name + " (a INTEGER); ALTER TABLE " + role + "." + name + " OWNER TO " + role);
    return role + "." + name;
  }
  // Gives four letters in the order select, update, insert, delete: Y for held, G for held with
  // the grant option, N for not held. "YYNN" is thus reading and updating only. It looks in LST
  // alone, and both arguments must be in upper case.
  std::string auth(const std::string& grantee, const std::string& table) {
    return sql("SELECT selectauth || updateauth || insertauth || deleteauth FROM syscat.tabauth WHERE tabschema = 'LST' "
               "AND tabname = '" + table + "' AND grantee = '" + grantee + "'");
  }
  // The library allocates each name and the array around them, and both are freed here. The count
  // starts at -1, so a call that fails without setting it skips the loop. ASSERT_EQ cannot be used
  // in a function that returns a value, hence EXPECT_EQ.
  std::vector<std::string> list(int32_t bits, const std::string& who) {
    int32_t count = -1;
    char** names = nullptr;
    EXPECT_EQ(DB_table_list(instance, bits, who.c_str(), &count, &names), 0);
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i) {
      out.emplace_back(names[i]);
      std::free(names[i]);
    }
    std::free(names);
    return out;
  }
  // pg_indexes keeps names that were created unquoted in lower case, so the name must be given
  // that way. It is looked for in all schemas, and two indexes of one name would count as not
  // found.
  bool index_exists(const std::string& name) {
    return number("SELECT count(*) FROM pg_indexes WHERE indexname = '" + name + "'") == 1;
  }
};

TEST_F(Tables, ListingShowsOwnTablesAndFullyGrantedOnesButNoSystemTables) {
  // Only alpha is expected in the listings. The other four are single letters followed by digits
  // and are left out although the role owns them, while t1 to t130 further down are listed.
  for (const char* name : {"alpha", "a12", "d3", "l7", "e55"}) own_table(name);
  // In the administrative schema, a table of the system (never registered) stays out and a
  // registered one is listed.
  super_sql("CREATE TABLE gvb.hidden (a INTEGER); ALTER TABLE gvb.hidden OWNER TO " + role);
  // Both tables in GVB belong to the role, so the registry row added next is the only thing that
  // tells this one from gvb.hidden.
  super_sql("CREATE TABLE gvb.shown (a INTEGER); ALTER TABLE gvb.shown OWNER TO " + role);
  sql("INSERT INTO gvb.table_registry (database_name, owner, table_name, object_flags, registration_date) "
      "VALUES ('', 'GVB', 'SHOWN', 0, 0)");
  // Four kinds of grant: lst.both has SELECT and INSERT, lst.onlyread lacks INSERT, lst.forall is
  // granted to PUBLIC and not to the role, and gse_layer is a system table. The last two must not
  // show up in any listing.
  sql("CREATE TABLE lst.both (a INTEGER); GRANT SELECT, INSERT ON lst.both TO " + role +
      "; CREATE TABLE lst.onlyread (a INTEGER); GRANT SELECT ON lst.onlyread TO " + role +
      "; CREATE TABLE lst.forall (a INTEGER); GRANT SELECT, INSERT ON lst.forall TO PUBLIC"
      "; GRANT SELECT, INSERT ON db2gse.gse_layer TO " + role);
  char database[32] = {};
  DB_database_get_current(instance, database);
  const std::string prefix = std::string(database) + ".";
  // 2 is SELECT and 8 is INSERT, and a granted table must have both, which drops LST.ONLYREAD.
  // Owned tables need no grant. The expected vector also fixes the order, by schema and then by
  // table.
  EXPECT_EQ(list(2 | 8, role),
            (std::vector<std::string>{prefix + "GVB.SHOWN", prefix + "LST.BOTH", prefix + user + ".ALPHA"}));
  // Without bits every table with any grant to the user counts.
  EXPECT_EQ(list(0, role), (std::vector<std::string>{prefix + "GVB.SHOWN", prefix + "LST.BOTH",
                                                     prefix + "LST.ONLYREAD", prefix + user + ".ALPHA"}));
  // More than one block of rows.
  super_sql("DO $$BEGIN FOR i IN 1..130 LOOP EXECUTE format('CREATE TABLE " + role + ".t%s (a INTEGER); ALTER TABLE " +
      role + ".t%s OWNER TO " + role + "', i, i); END LOOP; END$$");
  // Asking for SELECT alone brings LST.ONLYREAD back in. A count well above one hundred makes the
  // library fetch several blocks and join them without losing or repeating a name.
  std::vector<std::string> many = list(2, role);
  ASSERT_EQ(many.size(), 134u);  // GVB.SHOWN, ALPHA, the 130, LST.BOTH and LST.ONLYREAD
  // Names sort as text, so T99 comes after T130.
  EXPECT_EQ(many.back(), prefix + user + ".T99");
  // The user name is a value: a quote in it lists nothing.
  EXPECT_TRUE(list(2, "x' OR '1'='1").empty());
  // gse_layer is not in a schema that TearDown drops, so this grant has to be taken back by hand.
  sql("REVOKE SELECT, INSERT ON db2gse.gse_layer FROM " + role);
}

TEST_F(Tables, PermissionsAreTheOwnersOrTheUsersAndPublicsGrants) {
  own_table("mine");
  int32_t bits = -1;
  EXPECT_EQ(DB_table_get_permissions(instance, role.c_str(), "mine", &bits), 0);
  // 30 is 2 + 4 + 8 + 16, all four privileges. The owner has them without any grant being recorded
  // for the table.
  EXPECT_EQ(bits, 30);
  EXPECT_EQ(DB_table_get_permissions(instance, role.c_str(), "nothere", &bits), DB_TABLE_NOEXIST);
  // The output keeps its earlier value when the table is not found, so a caller must look at the
  // status before using the bits.
  EXPECT_EQ(bits, 30);

  sql("CALL gvbcli.create_login_role('" + role + "_b', NULL, false)");
  sql("CREATE TABLE lst.g (a INTEGER); GRANT SELECT ON lst.g TO " + role +
      "; GRANT UPDATE ON lst.g TO PUBLIC; GRANT INSERT, DELETE ON lst.g TO " + role + "_b");
  EXPECT_EQ(DB_table_get_permissions(instance, role.c_str(), "LST.G", &bits), 0);
  EXPECT_EQ(bits, 2 | 4);  // not the other role's INSERT and DELETE
  // Unlike the call above, this one counts only what was granted to the named grantee, so the
  // UPDATE that he has through PUBLIC is missing.
  EXPECT_EQ(DB_table_get_grantee_permissions(instance, role.c_str(), "LST.G", &bits), 0);
  EXPECT_EQ(bits, 2);
  // Here a missing table is no error: the status is 0 and the bits are cleared.
  EXPECT_EQ(DB_table_get_grantee_permissions(instance, role.c_str(), "LST.NONE", &bits), 0);
  EXPECT_EQ(bits, 0);
  // The table goes first because PostgreSQL does not drop a role that still holds privileges on
  // something.
  sql("DROP TABLE lst.g; CALL gvbcli.drop_login_role('" + role + "_b')");
}

TEST_F(Tables, GrantsAndRevokesRunTheirTexts) {
  sql("CREATE TABLE lst.t (a INTEGER)");
  // The texts run by one call: the grant's or revoke's own, and the schema's USAGE before a grant.
  auto ran = [](const std::string& text) {
    // Returns the text itself when it was run and a marked one otherwise, so a failed comparison
    // prints what was looked for. The match is exact, down to the blanks.
    const bool found = std::find(g_texts.begin(), g_texts.end(), text) != g_texts.end();
    return found ? text : "not run: " + text;
  };
  // PUBLIC, in any case, is the keyword; it gets the privileges without the grant option, which
  // this DBMS gives to roles only.
  g_texts.clear();
  EXPECT_EQ(DB_table_grant_access(instance, "lst.t", 2 | 4, 1, "PUBLIC"), 0);
  // The text still carries the grant option although PUBLIC ends up without it. The call must
  // report success, and the catalogue must show Y and not G.
  const std::string to_public = "GRANT UPDATE, SELECT   ON \"lst\".\"t\" TO PUBLIC WITH GRANT OPTION";
  EXPECT_EQ(ran(to_public), to_public);
  EXPECT_EQ(ran("GRANT USAGE ON SCHEMA lst TO PUBLIC"), "GRANT USAGE ON SCHEMA lst TO PUBLIC");
  EXPECT_EQ(auth("PUBLIC", "T"), "YYNN");
  g_texts.clear();
  // The record was cleared first, so the text found below must come from this call. The lower-case
  // name has to turn into the bare keyword and not into a quoted role name.
  ASSERT_EQ(DB_table_grant_access(instance, "lst.t", 2 | 4, 0, "public"), 0);
  EXPECT_EQ(ran("GRANT UPDATE, SELECT   ON \"lst\".\"t\" TO PUBLIC"), "GRANT UPDATE, SELECT   ON \"lst\".\"t\" TO PUBLIC");
  EXPECT_EQ(auth("PUBLIC", "T"), "YYNN");

  g_texts.clear();
  // 30 asks for all four privileges at once, and the 1 after it for the grant option, so the
  // catalogue shows "GGGG".
  ASSERT_EQ(DB_table_grant_access(instance, "lst.t", 30, 1, role.c_str()), 0);
  // A role's name stands quoted, in lower case whatever case it was given in.
  const std::string quoted = "\"" + role + "\"";
  const std::string to_role = "GRANT UPDATE, INSERT, DELETE, SELECT   ON \"lst\".\"t\" TO USER " + quoted + " WITH GRANT OPTION";
  EXPECT_EQ(ran(to_role), to_role);
  EXPECT_EQ(ran("GRANT USAGE ON SCHEMA lst TO USER " + quoted), "not run: GRANT USAGE ON SCHEMA lst TO USER " + quoted)
      << "PUBLIC's use of the schema serves him already";
  EXPECT_EQ(auth(user, "T"), "GGGG");
  g_texts.clear();
  // The role is given in upper case, yet the statement must name it in lower case, since a quoted
  // name is taken by PostgreSQL exactly as written.
  ASSERT_EQ(DB_table_revoke_access(instance, "lst.t", 2 | 4, svrsys_test::upper(role).c_str()), 0);
  // A revoke lists SELECT before UPDATE and a grant the other way round, so the expected texts
  // cannot be shared between them.
  EXPECT_EQ(ran("REVOKE SELECT, UPDATE   ON \"lst\".\"t\" FROM USER " + quoted),
            "REVOKE SELECT, UPDATE   ON \"lst\".\"t\" FROM USER " + quoted);
  EXPECT_EQ(ran("REVOKE USAGE ON SCHEMA lst FROM USER " + quoted), "not run: REVOKE USAGE ON SCHEMA lst FROM USER " + quoted)
      << "no grant of the system gave him the use, and he keeps rights there";
  // Only the two revoked privileges are gone; INSERT and DELETE keep their grant option.
  EXPECT_EQ(auth(user, "T"), "NNGG");

  // A grantee reaches the statement as a name, which no role has (the database refuses it); a
  // table that could change the statement never reaches it.
  g_texts.clear();
  // The semicolon ends up inside a quoted name, so the whole value is one unknown role and the
  // database answers with an error.
  EXPECT_EQ(DB_table_grant_access(instance, "lst.t", 2, 0, "x; DROP TABLE lst.t"), GVB_DBMS_ERROR);
  EXPECT_EQ(ran("GRANT USAGE ON SCHEMA lst TO USER \"x; drop table lst.t\""),
            "GRANT USAGE ON SCHEMA lst TO USER \"x; drop table lst.t\"");
  // Unquoted, PostgreSQL reads these words as the user who runs the statement. Quoted they are
  // ordinary names that no role has, so the revoke fails and the test role's rights stay as they
  // were.
  for (const char* keyword : {"SESSION_USER", "CURRENT_USER", "USER"}) {
    EXPECT_EQ(DB_table_revoke_access(instance, "lst.t", 16, keyword), GVB_DBMS_ERROR) << keyword;
    EXPECT_EQ(auth(user, "T"), "NNGG") << keyword;
  }
  // Cleared so that an empty text after the next two calls proves that they were refused before
  // anything was prepared.
  g_last_text.clear();
  EXPECT_EQ(DB_table_revoke_access(instance, "lst.t; DROP TABLE lst.t", 2, "PUBLIC"), DB_NOT_AN_IDENTIFIER);
  // A grant without any privilege bit has nothing to say in SQL and is refused as a wrong
  // parameter.
  EXPECT_EQ(DB_table_grant_access(instance, "lst.t", 0, 0, "PUBLIC"), GVB_INVALID_PARAM_VALUE);
  EXPECT_TRUE(g_last_text.empty()) << g_last_text;
  EXPECT_EQ(DB_table_rename(instance, "lst.t", "lst.u"), DB_OPERATION_NOT_SUPPORTED);
  // The table still answers under its old name, so neither the refused rename nor the texts with
  // DROP TABLE touched it.
  EXPECT_EQ(number("SELECT count(*) FROM lst.t"), 0);
}

TEST_F(Tables, TruncateDeletesWithoutCommitting) {
  sql("CREATE TABLE lst.rows (a INTEGER); INSERT INTO lst.rows VALUES (1), (2)");
  EXPECT_EQ(DB_table_truncate(instance, "lst.rows"), 0);
  // The delete belongs to the caller's transaction. The rollback brings both rows back, which it
  // could not do had the call committed by itself.
  db_rollback();
  EXPECT_EQ(number("SELECT count(*) FROM lst.rows"), 2);
  EXPECT_EQ(DB_table_truncate(instance, "lst.rows"), 0);
  db_commit();
  EXPECT_EQ(number("SELECT count(*) FROM lst.rows"), 0);
  EXPECT_EQ(DB_table_truncate(instance, "lst.rows"), 0);  // nothing left to delete
  db_commit();
}

TEST_F(Tables, IndexesAreCreatedDescribedAndDropped) {
  sql("CREATE TABLE gvb.ix (a INTEGER, b INTEGER, c VARCHAR(5))");
  // "A, B DESC": the catalogue's +A-B; every column is reported ascending.
  ASSERT_EQ(DB_table_create_index(instance, "GVB.IX", "A, B", 1, 0, "IXU", "", 0), 0);
  // The flag for descending order reaches only the last column of the list: "A, B" with 0 becomes
  // "A, B DESC", and A keeps the default order.
  EXPECT_EQ(g_last_text, "CREATE UNIQUE INDEX IXU on \"gvb\".\"ix\" (A, B DESC) ");
  // Joins three values: the columns with their direction "+A-B", the rule U for unique and the
  // column count 2.
  EXPECT_EQ(sql("SELECT colnames || uniquerule || colcount FROM syscat.indexes WHERE indname = 'IXU'"), "+A-BU2");
  ASSERT_EQ(DB_table_create_index(instance, "GVB.IX", "C", 0, 1, "IXC", "", 0), 0);
  // Same name, table and column as the call before, so the taken name is reported as its own
  // status and not as a general database error.
  EXPECT_EQ(DB_table_create_index(instance, "GVB.IX", "C", 0, 1, "IXC", "", 0), DB_INDEX_EXISTS);
  EXPECT_EQ(DB_table_create_index(instance, "GVB.IX", "NOPE", 0, 1, "IXN", "", 0), DB_COLUMN_NOEXIST);
  EXPECT_EQ(DB_table_create_index(instance, "GVB.MISSING", "A", 0, 1, "IXM", "", 0), DB_TABLE_NOEXIST);
  EXPECT_EQ(DB_table_create_index(instance, "GVB.IX", "A) ; DROP TABLE GVB.IX; --", 0, 1, "IXX", "", 0),
            DB_NOT_AN_IDENTIFIER);

  int16_t count = -1;
  GV_INDEX_DEF* defs = nullptr;
  ASSERT_EQ(DB_table_describe_indexes(instance, "GVB.IX", &count, &defs), 0);
  ASSERT_EQ(count, 2);
  // The order of the described indexes is not fixed here, so each is recognised by its name.
  for (int i = 0; i < count; ++i) {
    const GV_INDEX_DEF& d = defs[i];
    if (std::string(d.name) == "IXU") {
      ASSERT_EQ(d.num_columns, 2);
      EXPECT_STREQ(d.columns[0], "A");
      EXPECT_STREQ(d.columns[1], "B");
      // Two flags of 1 add up to 2, so B is reported as ascending although the index holds it
      // descending.
      EXPECT_EQ(d.ascending[0] + d.ascending[1], 2);
      EXPECT_EQ(d.unique, 1);
    } else {
      EXPECT_STREQ(d.name, "IXC");
      ASSERT_EQ(d.num_columns, 1);
      EXPECT_STREQ(d.columns[0], "C");
      EXPECT_EQ(d.unique, 0);
    }
  }
  // The count goes along because each definition owns its name list and must be released one by
  // one.
  GVS_index_defs_free(count, defs);

  char table[160] = {};
  EXPECT_EQ(DB_table_get_name_from_index_name(instance, "ixu", table), 0);
  // The lookup accepts the index name in lower case and returns the table in upper case, without
  // its schema.
  EXPECT_STREQ(table, "IX");
  EXPECT_EQ(DB_table_get_name_from_index_name(instance, "nope", table), DB_INDEX_NOEXIST);

  EXPECT_EQ(DB_table_drop_index(instance, 0, "ixu"), 0);
  EXPECT_FALSE(index_exists("ixu"));
  EXPECT_EQ(DB_table_drop_index(instance, 0, "ixu"), DB_INDEX_NOEXIST);
  EXPECT_EQ(DB_table_drop_index(instance, 0, "ixc; DROP TABLE gvb.ix"), DB_NOT_AN_IDENTIFIER);
  // IXC was not touched by the refused name, although that name begins with its own.
  EXPECT_TRUE(index_exists("ixc"));

  // A table without indexes still gets its (empty) array.
  sql("CREATE TABLE gvb.bare (a INTEGER)");
  ASSERT_EQ(DB_table_describe_indexes(instance, "GVB.BARE", &count, &defs), 0);
  EXPECT_EQ(count, 0);
  // Callers can therefore hand the array to GVS_index_defs_free without a special case for a count
  // of 0.
  EXPECT_NE(defs, nullptr);
  GVS_index_defs_free(count, defs);
}

TEST_F(Tables, AFailedIndexOfSeveralLeavesNoneAndWideIndexesAreDescribedWhole) {
  sql("CREATE TABLE gvb.many (a INTEGER, b INTEGER)");
  // The definitions take plain char pointers, so the literals are cast; this holds only as long as
  // the library does not write to the names.
  char* i1[] = {const_cast<char*>("A")};
  char* i2[] = {const_cast<char*>("B"), const_cast<char*>("A")};
  char* i3[] = {const_cast<char*>("MISSING")};
  // All definitions share this array, and each reads as many entries as it has columns. For I2
  // that makes B ascending and A descending.
  int32_t asc[] = {1, 0};
  GV_INDEX_DEF defs[3] = {{1, i1, "I1", 0, asc}, {2, i2, "I2", 1, asc}, {1, i3, "I3", 0, asc}};
  // The third definition names a missing column. The two indexes before it are valid on their own,
  // so their absence afterwards shows that the call undoes its earlier work.
  EXPECT_EQ(DB_table_create_indexes(instance, "GVB.MANY", 3, defs, "", 0), DB_COLUMN_NOEXIST);
  EXPECT_FALSE(index_exists("i1"));
  EXPECT_FALSE(index_exists("i2"));
  // The same definitions without the bad one. That I1 and I2 can be created now also shows that
  // their names were free again.
  ASSERT_EQ(DB_table_create_indexes(instance, "GVB.MANY", 2, defs, "", 0), 0);
  EXPECT_EQ(g_last_text, "CREATE UNIQUE INDEX I2 on \"gvb\".\"many\" (  B ASC,A DESC)");
  EXPECT_EQ(sql("SELECT colnames FROM syscat.indexes WHERE indname = 'I2'"), "+B-A");

  // Twenty key columns: more than any fixed room; every name is kept whole.
  std::string columns, create = "CREATE TABLE gvb.wide (";
  // Each name has 27 or 28 characters, below PostgreSQL's limit of 63, and twenty columns stay
  // below its limit of 32 key columns, so a lost or cut name would be the library's doing.
  for (int i = 0; i < 20; ++i) {
    std::string name = "a_rather_long_column_name_" + std::to_string(i);
    create += (i ? ", " : "") + name + " INTEGER";
    columns += (i ? ", " : "") + name;
  }
  sql(create + "); CREATE INDEX wide_ix ON gvb.wide (" + columns + ")");
  int16_t count = 0;
  GV_INDEX_DEF* read = nullptr;
  ASSERT_EQ(DB_table_describe_indexes(instance, "GVB.WIDE", &count, &read), 0);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(read[0].num_columns, 20);
  EXPECT_STREQ(read[0].columns[19], "A_RATHER_LONG_COLUMN_NAME_19");
  GVS_index_defs_free(count, read);
}

TEST_F(Tables, IndexesAndGrantsReadBackThroughTheCatalogueViews) {
  // What a copy of a table's indexes reads: one row per key column in order, with the rule.
  sql("CREATE TABLE gvb.src (a INTEGER, b INTEGER, c INTEGER); CREATE UNIQUE INDEX ux ON gvb.src (b, a DESC);"
      "CREATE INDEX dx ON gvb.src (c); GRANT SELECT ON gvb.src TO " + role);
  // The two views are joined by index schema and name, and the rows of one index are put in key
  // order by colseq. UX therefore lists B before A, with A marked D for descending, although A
  // comes first in the table.
  EXPECT_EQ(sql("SELECT string_agg(idx.indname || ':' || idx.uniquerule || ':' || trim(idx.indextype) || ':' || "
                "idc.colname || ':' || idc.colorder, ' ' ORDER BY idx.indname, idc.colseq) FROM syscat.indexes idx, "
                "syscat.indexcoluse idc WHERE idx.tabschema = 'GVB' AND idx.tabname = 'SRC' AND idx.indschema = "
                "idc.indschema AND idx.indname = idc.indname"),
            "DX:D:REG:C:A UX:U:REG:B:A UX:U:REG:A:D");
  // Leaving out the rows with SYSIBM as grantor leaves the explicit grant alone: SELECT is Y and
  // INSERT is N for the role.
  EXPECT_EQ(sql("SELECT string_agg(grantee || ':' || selectauth || insertauth, ' ' ORDER BY grantee) FROM "
                "syscat.tabauth WHERE tabschema = 'GVB' AND tabname = 'SRC' AND grantor != 'SYSIBM'"),
            user + ":YN");
  sql("ALTER TABLE gvb.src ADD PRIMARY KEY (c)");
  // PostgreSQL names the index of a primary key after the table, with "_pkey". Its rule is P, so
  // it can be told from an ordinary unique index, which has U.
  EXPECT_EQ(sql("SELECT uniquerule FROM syscat.indexes WHERE tabname = 'SRC' AND indname LIKE 'SRC_PKEY'"), "P");
}

TEST_F(Tables, ViewsDropAndStatisticsRun) {
  sql("CREATE TABLE gvb.st (a INTEGER); INSERT INTO gvb.st SELECT generate_series(1, 3);"
      "CREATE VIEW gvb.stv AS SELECT a FROM gvb.st");
  EXPECT_EQ(DB_view_drop(instance, "gvb.stv"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM pg_views WHERE viewname = 'stv'"), 0);
  EXPECT_NE(DB_view_drop(instance, "gvb.stv"), 0);
  EXPECT_EQ(DB_view_drop(instance, "gvb.st; DROP TABLE gvb.st"), DB_NOT_AN_IDENTIFIER);

  // PostgreSQL keeps -1 as the row count of a table that was never analysed, so the checks below
  // can tell "not run" from "run and found empty".
  EXPECT_EQ(number("SELECT reltuples::int FROM pg_class WHERE relname = 'st'"), -1);
  // With no bits set the call succeeds and does nothing, as the unchanged -1 on the next line
  // shows.
  EXPECT_EQ(DB_table_update_dbms_stats(instance, "GVB.ST", 0, 0, 0), 0);
  EXPECT_EQ(number("SELECT reltuples::int FROM pg_class WHERE relname = 'st'"), -1);
  // Side tables of a table that is not multiversioned: -178, unless everything is asked for.
  EXPECT_EQ(DB_table_update_dbms_stats(instance, "GVB.ST", 0, 0, 0x02), DB_NOT_MULTIVERSIONED);
  // 126 sets all bits from 0x02 to 0x40. The table has no side tables, but with everything asked
  // for that is passed over, and the table itself is analysed: 3 rows.
  EXPECT_EQ(DB_table_update_dbms_stats(instance, "GVB.ST", 0, 0, 126), 0);
  EXPECT_EQ(number("SELECT reltuples::int FROM pg_class WHERE relname = 'st'"), 3);
  sql("INSERT INTO gvb.st SELECT generate_series(1, 4)");
  // Analyses one object directly, without bits or registration. The four rows added to the three
  // give the 7 expected next.
  EXPECT_EQ(db_table_analyze_schema_object(0, "GVB", "st", 0, 0), 0);
  EXPECT_EQ(number("SELECT reltuples::int FROM pg_class WHERE relname = 'st'"), 7);
  EXPECT_EQ(db_table_analyze_schema_object(0, "GVB", "missing", 0, 0), GVB_DBMS_ERROR);
}

TEST_F(Tables, StatisticsOfAMultiversionedTableReachItsSideTables) {
  // Must be set before the first statistics call, which learns from it that GVB.MV is
  // multiversioned and has registration id 5. The 5 is what ends the names of the side tables a5,
  // d5 and e5.
  instance->config.registration_by_name_fn = versioned_of;
  // The side tables hold 1, 2 and 3 rows, so a count found at the wrong table would show.
  sql("CREATE TABLE gvb.mv (a INTEGER); CREATE TABLE gvb.a5 (a INTEGER); CREATE TABLE gvb.d5 (a INTEGER);"
      "CREATE TABLE gvb.e5 (a INTEGER); INSERT INTO gvb.a5 VALUES (1); INSERT INTO gvb.d5 VALUES (1), (2);"
      "INSERT INTO gvb.e5 VALUES (1), (2), (3)");
  auto tuples = [&](const char* table) {
    return number(std::string("SELECT reltuples::int FROM pg_class WHERE relname = '") + table + "'");
  };
  // 0x02 reaches a5 and 0x08 reaches e5. The -1 of d5 and mv proves that what was not asked for is
  // left alone.
  ASSERT_EQ(DB_table_update_dbms_stats(instance, "GVB.MV", 0, 0, 0x02 | 0x08), 0);
  EXPECT_EQ(tuples("a5"), 1);
  EXPECT_EQ(tuples("d5"), -1);
  EXPECT_EQ(tuples("e5"), 3);
  EXPECT_EQ(tuples("mv"), -1);
  ASSERT_EQ(DB_table_update_dbms_stats(instance, "GVB.MV", 0, 0, 0x04 | 0x20), 0);
  EXPECT_EQ(tuples("d5"), 2);
  // The table is empty, so 0 instead of -1 shows that 0x20 had it analysed.
  EXPECT_EQ(tuples("mv"), 0);
  // A side table that is missing is the statistics' failure.
  sql("DROP TABLE gvb.e5");
  EXPECT_EQ(DB_table_update_dbms_stats(instance, "GVB.MV", 0, 0, 0x08), GVB_DBMS_ERROR);
}

TEST_F(Tables, IndexStorageComesFromTheKeywordAndAnUnknownKeywordCreatesNoIndex) {
  // This fixture makes no DBTUNE table, so the test brings its own. The A_INDEX_USER row with 'x'
  // is there to be ignored: appended to the statement, it would not match the expected text.
  sql("CREATE TABLE gvb.kw (a INTEGER); CREATE TABLE gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name "
      "VARCHAR(32) NOT NULL, config_string VARCHAR(2048)); INSERT INTO gvb.dbtune VALUES ('DEFAULTS', "
      "'B_INDEX_USER', ''), ('IDX', 'B_INDEX_USER', 'TABLESPACE pg_default'), ('IDX', 'A_INDEX_USER', 'x')");
  EXPECT_EQ(DB_table_create_index(instance, "GVB.KW", "A", 0, 1, "KWX", "NO_SUCH_KEYWORD", 0),
            DB_INVALID_DBTUNE_KEYWORD);
  char* a[] = {const_cast<char*>("A")};
  int32_t asc[] = {1};
  GV_INDEX_DEF defs[1] = {{1, a, "KWY", 0, asc}};
  EXPECT_EQ(DB_table_create_indexes(instance, "GVB.KW", 1, defs, "NO_SUCH_KEYWORD", 0), DB_INVALID_DBTUNE_KEYWORD);
  // Both ways of creating an index stop at the unknown keyword instead of falling back to
  // DEFAULTS.
  EXPECT_EQ(number("SELECT count(*) FROM pg_indexes WHERE tablename = 'kw'"), 0);

  ASSERT_EQ(DB_table_create_index(instance, "GVB.KW", "A", 0, 1, "KWX", "IDX", 0), 0);
  // The keyword's B_INDEX_USER text is put at the end of the statement as it stands. The double
  // blank after CREATE is where UNIQUE would be.
  EXPECT_EQ(g_last_text, "CREATE  INDEX KWX on \"gvb\".\"kw\" (A ASC) TABLESPACE pg_default");
  ASSERT_EQ(DB_table_create_indexes(instance, "GVB.KW", 1, defs, "IDX", 3), 0);
  // The call for several indexes builds its text differently: two blanks after the bracket and
  // none before the storage clause. The comparison is exact, so the two expected texts must be
  // kept apart.
  EXPECT_EQ(g_last_text, "CREATE  INDEX KWY on \"gvb\".\"kw\" (  A ASC)TABLESPACE pg_default");
}

}  // namespace
