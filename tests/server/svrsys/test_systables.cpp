// The system tables of an instance on the private cluster: creation with first rows on an
// empty database, the probes, the lineage trigger and probe, storage clauses by score, the
// release row check and the LAYERS schema check of the catalogue creation.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <string>

#include "svrsys/db_checks.h"
#include "svrsys/db_systables.h"
#include "system/gvb_status.h"
#include "server/svrsys/svrsys_fixture.h"

namespace {

using svrsys_test::InstanceTest;

// Creates, probes, damages and upgrades the system tables of a fresh instance. create_catalogue()
// runs the whole creation and returns its status and, if asked, its printed messages. The tests
// then use sql() to look at the rows or to bring the tables into an older or incomplete state, and
// call the probes, the single creators or the creation again to see how they answer.
class SystemTables : public InstanceTest {
 protected:
  // Zeroed, so the score is 0 and no clause is set; the tables are then created without a storage
  // clause.
  DBTUNE_SYSTEM_STORAGE storage{};

  int create_catalogue(std::string* messages = nullptr) {
    // Captured even when the caller wants no messages, so that they stay out of the test log. A
    // caller must not hold a stderr capture of its own at the time.
    testing::internal::CaptureStderr();
    int status = DB_instance_system_tables_create(instance, &storage);
    std::string printed = testing::internal::GetCapturedStderr();
    if (messages) *messages = printed;
    return status;
  }
  long long tables() { return number("SELECT count(*) FROM pg_tables WHERE schemaname = 'gvb'"); }
};

TEST_F(SystemTables, EmptyDatabaseGetsEveryTableWithItsFirstRows) {
  std::string messages;
  // The captured messages are added to the failure text, because they would otherwise be lost.
  ASSERT_EQ(create_catalogue(&messages), 0) << messages;
  EXPECT_NE(messages.find("VERSION table created...\n"), std::string::npos);
  // The search text spans both lines, so nothing may be printed between the start and the end of
  // this table's creation.
  EXPECT_NE(messages.find("STATES table being created...\nSTATES table created...\n"), std::string::npos);
  EXPECT_NE(messages.find("LOCATORS table created...\n"), std::string::npos);

  EXPECT_EQ(sql("SELECT major || '.' || minor || '.' || bugfix || '/' || release FROM gvb.version"), "8.1.1/81100");
  EXPECT_EQ(number("SELECT count(*) FROM gvb.version"), 1);
  // In SQL a null operand makes the whole concatenation null, hence the coalesce on both parent
  // columns. The default version has no parent, which gives the "nullnull" at the end.
  EXPECT_EQ(sql("SELECT name || '/' || owner || '/' || version_id || '/' || status || '/' || state_id || '/' || "
                "description || '/' || coalesce(parent_name, 'null') || coalesce(parent_version_id::text, 'null') "
                "FROM gvb.versions"),
            "DEFAULT/GVB/1/1/0/Instance default version./nullnull");
  // The base state 0 is its own parent and is closed from the start, and its only lineage row is
  // 0,0.
  EXPECT_EQ(sql("SELECT state_id || '/' || owner || '/' || parent_state_id || '/' || (closing_time IS NOT NULL) "
                "FROM gvb.states"),
            "0/GVB/0/true");
  EXPECT_EQ(sql("SELECT string_agg(state_id || ',' || lineage_id, ';') FROM gvb.state_lineages"), "0,0");
  // Everything but the release table is open for reading to all users.
  EXPECT_EQ(sql("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.role_table_grants "
                "WHERE grantee = 'PUBLIC' AND table_schema = 'gvb' AND privilege_type = 'SELECT'"),
            "change_stamps,layers,locators,metadata,mvtables_modified,raster_columns,state_lineages,states,"
            "table_registry,versions");

  // The probes share one signature, so a table of function pointers can run them, and the name
  // tells in a failure which one it was.
  struct Probe {
    const char* table;
    int (*probe)(DB_INSTANCE*);
  } probes[] = {{"spatial references", DB_instance_spatial_ref_table_exists},
                {"geometry columns", DB_instance_geocol_table_exists},
                {"layers", DB_instance_layers_table_exists},
                {"metadata", DB_instance_metadata_table_exists},
                {"raster columns", DB_instance_rascol_table_exists},
                {"mvtables modified", DB_instance_modified_table_exists},
                {"registry", DB_instance_registry_table_exists},
                {"versions", DB_instance_versions_table_exists},
                {"states", DB_instance_states_table_exists},
                {"locators", DB_instance_gvblocators_table_exists},
                {"lineages", DB_instance_lineages_table_exists}};
  for (const Probe& p : probes) EXPECT_EQ(p.probe(instance), 0) << p.table;

  // With every table in place the creation checks, answers 0 and says nothing.
  ASSERT_EQ(create_catalogue(&messages), 0);
  EXPECT_EQ(messages, "");
}

TEST_F(SystemTables, MissingTablesAnswerTheirProbesWithoutAnExtendedError) {
  struct Case {
    const char* table;
    int (*probe)(DB_INSTANCE*);
    // A missing layers table has a code of its own, while the other four answer DB_TABLE_NOEXIST.
    int expected;
  } cases[] = {{"layers", DB_instance_layers_table_exists, DB_LAYERS_TABLE_MISSING},
               {"metadata", DB_instance_metadata_table_exists, DB_TABLE_NOEXIST},
               {"states", DB_instance_states_table_exists, DB_TABLE_NOEXIST},
               {"lineages", DB_instance_lineages_table_exists, DB_TABLE_NOEXIST},
               {"dbtune", DB_instance_dbtune_table_exists, DB_TABLE_NOEXIST}};
  for (const Case& c : cases) {
    // Cleared before each probe, so that the 0 read below speaks for this probe and not for an
    // earlier one.
    DB_instance_clear_xerr(instance);
    EXPECT_EQ(c.probe(instance), c.expected) << c.table;
    EXPECT_EQ(DB_instance_get_xerr(instance).error_code, 0) << c.table;
  }
  // A column missing from an older schema, and a Spatial Extender catalogue table missing.
  sql("CREATE TABLE gvb.layers (layer_id integer); CREATE TABLE gvb.dbtune (kw varchar(32))");
  // The table exists with layer_id alone, which the probe must tell apart from a table that is not
  // there.
  EXPECT_EQ(DB_instance_layers_table_exists(instance), DB_COLUMN_NOEXIST);
  EXPECT_EQ(DB_instance_dbtune_table_exists(instance), DB_COLUMN_NOEXIST);
  // This one column is enough to get the probe past its column check, so the next failure comes
  // from the Spatial Extender catalogue.
  sql("ALTER TABLE gvb.layers ADD layer_mask integer");
  // Renamed and not dropped, so that the same table can be put back below.
  super_sql("ALTER TABLE db2gse.gse_layer_geom RENAME TO away");
  EXPECT_EQ(DB_instance_layers_table_exists(instance), DB_GSE_CATALOGUE_MISSING);
  // The same missing table gets the plain DB_TABLE_NOEXIST here, where the layers probe reports
  // DB_GSE_CATALOGUE_MISSING.
  EXPECT_EQ(DB_instance_geocol_table_exists(instance), DB_TABLE_NOEXIST);
  super_sql("ALTER TABLE db2gse.away RENAME TO gse_layer_geom");
  EXPECT_EQ(DB_instance_layers_table_exists(instance), 0);
}

TEST_F(SystemTables, DeletingAStateDeletesEveryLineageRowThatNamesIt) {
  ASSERT_EQ(create_catalogue(), 0);
  // State 2 descends from state 1, which descends from 0. Lineage row (7, 7) names no state at all
  // and must survive.
  sql("INSERT INTO gvb.states VALUES (1, 'GVB', now(), NULL, 0), (2, 'GVB', now(), NULL, 1);"
      "INSERT INTO gvb.state_lineages VALUES (1, 0), (1, 1), (2, 0), (2, 1), (2, 2), (7, 7)");
  sql("DELETE FROM gvb.states WHERE state_id = 1");
  // Rows (1, 0) and (1, 1) go because of their state_id and (2, 1) because of its lineage_id. The
  // row 0,0 comes from the creation.
  EXPECT_EQ(sql("SELECT string_agg(state_id || ',' || lineage_id, ';' ORDER BY state_id, lineage_id) "
                "FROM gvb.state_lineages"),
            "0,0;2,0;2,2;7,7");
}

// The lineage trigger lends no right: its function runs as the role that deletes a state,
// and a plain role cannot attach it to a table of its own.
TEST_F(SystemTables, ThePlainRoleGainsNoRightThroughTheLineageTrigger) {
  ASSERT_EQ(create_catalogue(), 0);
  EXPECT_EQ(sql("SELECT prosecdef::text || ',' || has_function_privilege('public', oid, 'EXECUTE')::text "
                "FROM pg_proc WHERE proname = 'gvb_lineage_delete'"),
            "false,false");
  // Roles belong to the whole cluster and not to one database, so the process id keeps test
  // processes running at the same time apart.
  const std::string role = "systables_plain_" + std::to_string(getpid());
  const std::string password = "pw-" + role;
  // Clears a role that an aborted run with the same process id may have left. Normally there is
  // none, so the procedure has to accept an unknown name.
  sql("CALL gvbcli.drop_login_role('" + role + "')");
  sql("CALL gvbcli.create_login_role('" + role + "', '" + password + "', true)");
  // libpq reads the two arrays in parallel and stops at the null keyword, so they must keep the
  // same order and length.
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {database.c_str(), role.c_str(), password.c_str(), nullptr};
  PGconn* plain = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(plain), CONNECTION_OK) << PQerrorMessage(plain);
  // Runs a statement as the plain role and gives its SQLSTATE, or an empty string on success, when
  // libpq has no such field and returns null.
  auto state_of = [&](const char* text) {
    PGresult* r = PQexec(plain, text);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    // Copied before PQclear, because the field's memory belongs to the result.
    std::string result = state ? state : "";
    PQclear(r);
    return result;
  };
  // The role may create a table in the schema named after it, so the refusal that follows concerns
  // the function and not the table.
  EXPECT_EQ(state_of(("CREATE TABLE " + role + ".mine (state_id integer)").c_str()), "");
  // PostgreSQL asks for the EXECUTE right on a function when a trigger is created with it; 42501
  // is its state for insufficient privilege.
  EXPECT_EQ(state_of(("CREATE TRIGGER steal AFTER DELETE ON " + role + ".mine FOR EACH ROW EXECUTE FUNCTION "
                     "gvb.gvb_lineage_delete()").c_str()),
            "42501");
  EXPECT_EQ(state_of("DELETE FROM gvb.states"), "42501");
  // PostgreSQL refuses to drop a role that still owns objects, so the table goes first, together
  // with its schema.
  EXPECT_EQ(state_of(("DROP SCHEMA " + role + " CASCADE").c_str()), "");
  PQfinish(plain);
  sql("CALL gvbcli.drop_login_role('" + role + "')");
  EXPECT_EQ(number("SELECT count(*) FROM gvb.states"), 1);
}

// A trigger function as an older release made it (running as its owner, open to every role, or
// without its own search path) is reported by the check and made again by the upgrade, which
// leaves the trigger working.
TEST_F(SystemTables, OutdatedTriggerFunctionsAreReportedAndMadeAgain) {
  ASSERT_EQ(create_catalogue(), 0);
  EXPECT_EQ(DB_instance_triggers_current(instance), 0);
  EXPECT_EQ(DB_instance_triggers_upgrade(instance), 0);  // nothing to do
  const std::string function = "gvb.gvb_lineage_delete()";
  // Each statement spoils one of the three properties. The upgrade at the end of a pass restores
  // the function, so the next pass again starts from a current one with a single fault.
  for (const std::string& older : {"ALTER FUNCTION " + function + " SECURITY DEFINER",
                                   "GRANT EXECUTE ON FUNCTION " + function + " TO PUBLIC",
                                   "ALTER FUNCTION " + function + " RESET search_path"}) {
    sql(older);
    EXPECT_EQ(DB_instance_triggers_current(instance), DB_TRIGGERS_OUTDATED) << older;
    ASSERT_EQ(DB_instance_triggers_upgrade(instance), 0) << older;
    EXPECT_EQ(DB_instance_triggers_current(instance), 0) << older;
    // The three values are: runs with its owner's rights, open to PUBLIC, has a search path of its
    // own. A current function gives false,false,true.
    EXPECT_EQ(sql("SELECT prosecdef::text || ',' || has_function_privilege('public', oid, 'EXECUTE')::text || ',' || "
                  "(array_to_string(proconfig, ' ') LIKE '%search_path=%')::text FROM pg_proc WHERE proname = "
                  "'gvb_lineage_delete'"),
              "false,false,true")
        << older;
  }
  // State 5 takes its owner and times from state 0 and gets two lineage rows; deleting it must
  // remove both, which shows that the trigger is still attached after three upgrades.
  sql("INSERT INTO gvb.states (state_id, owner, creation_time, closing_time, parent_state_id) "
      "SELECT 5, owner, creation_time, closing_time, 0 FROM gvb.states WHERE state_id = 0; "
      "INSERT INTO gvb.state_lineages VALUES (5, 0), (5, 5); DELETE FROM gvb.states WHERE state_id = 5");
  EXPECT_EQ(number("SELECT count(*) FROM gvb.state_lineages WHERE state_id = 5"), 0);
}

TEST_F(SystemTables, LineageProbeWritesTheBaseRowOnce) {
  ASSERT_EQ(create_catalogue(), 0);
  sql("DELETE FROM gvb.state_lineages");
  // The probe does more than look: it finds the table without its base row and writes 0,0 again.
  EXPECT_EQ(DB_instance_lineages_table_exists(instance), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.state_lineages WHERE state_id = 0 AND lineage_id = 0"), 1);
  EXPECT_EQ(DB_instance_lineages_table_exists(instance), 0);
  // A second probe finds the row and adds no duplicate.
  EXPECT_EQ(number("SELECT count(*) FROM gvb.state_lineages"), 1);
}

TEST_F(SystemTables, StorageClauseFollowsOnlyAKeywordWithParametersOfItsOwn) {
  // A clause the database cannot read shows whether it was appended.
  struct Case {
    int score;
    const char* clause;
    bool created;
  } cases[] = {{99, "NO SUCH CLAUSE", true}, {100, "NO SUCH CLAUSE", false}, {100, "", true},
               {300, "IN USERSPACE1", true}};
  // The limit lies between 99 and 100. At 99 the unreadable clause is ignored and the table is
  // created; at 100 the same clause reaches the statement and breaks it. An empty clause at 100
  // and a readable one at 300 both work.
  for (const Case& c : cases) {
    // The creator fails on an existing table, so the one left by an earlier case has to go first.
    sql("DROP TABLE IF EXISTS gvb.metadata");
    DBTUNE_SYSTEM_STORAGE s{};
    s.score = static_cast<int16_t>(c.score);
    std::snprintf(s.B_STORAGE, sizeof s.B_STORAGE, "%s", c.clause);
    testing::internal::CaptureStderr();
    int status = DB_instance_metadata_table_create(instance, &s);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status == 0, c.created) << c.score << " " << c.clause << ": " << status;
  }
}

TEST_F(SystemTables, ForeignReleaseRowStopsBeforeAnyTable) {
  // Only the release table is made by hand, with an 8.0.1 row, as an instance of another release
  // would have it.
  sql("CREATE TABLE gvb.version (major integer not null, minor integer not null, bugfix integer not null, "
      "description varchar(96) not null, release integer not null);"
      "INSERT INTO gvb.version VALUES (8, 0, 1, 'older', 80100)");
  std::string messages;
  EXPECT_EQ(create_catalogue(&messages), GVB_PROTOCOL_UNSUPPORTED);
  EXPECT_EQ(messages, "Previous GVB Server Release 8.0.1 is not compatible with the current Release 8.1.1.\n\n");
  // The one table is the one made above, so the release is checked before anything is created.
  EXPECT_EQ(tables(), 1);
}

TEST_F(SystemTables, LayersWithoutAColumnNeedAnUpgradeAndStopTheChecks) {
  ASSERT_EQ(create_catalogue(), 0);
  // raster_columns is dropped as well to serve as a witness: a creation that went on past the
  // layers check would make it again.
  sql("ALTER TABLE gvb.layers DROP COLUMN layer_mask; DROP TABLE gvb.raster_columns");
  std::string messages;
  EXPECT_EQ(create_catalogue(&messages), -1);
  EXPECT_EQ(messages, "Need to upgrade GVB table schema.\n");
  EXPECT_EQ(number("SELECT count(*) FROM pg_tables WHERE schemaname = 'gvb' AND tablename = 'raster_columns'"), 0);
}

// The layers table holds a database name as long as the layer records do; the upgrade widens
// the column of an instance made with the narrow one and leaves a wide one as it is.
TEST_F(SystemTables, LayersTableHoldsTheWholeDatabaseNameAndTheUpgradeWidensAnOldOne) {
  ASSERT_EQ(create_catalogue(), 0);
  // format_type writes the column type with its length, so the width can be compared as text.
  auto width = [&] {
    return sql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'gvb.layers'::regclass "
               "AND attname = 'database_name'");
  };
  EXPECT_EQ(width(), "character varying(32)");
  // Narrows the column to the form of an old instance; the upgrade must bring it back to 32.
  sql("ALTER TABLE gvb.layers ALTER COLUMN database_name TYPE VARCHAR(8)");
  EXPECT_EQ(DB_instance_layers_table_upgrade(instance), 0);
  EXPECT_EQ(width(), "character varying(32)");
  sql("ALTER TABLE gvb.layers ALTER COLUMN database_name TYPE VARCHAR(40)");
  EXPECT_EQ(DB_instance_layers_table_upgrade(instance), 0);
  // A column wider than 32 is not cut back, so an upgrade cannot shorten stored names.
  EXPECT_EQ(width(), "character varying(40)");
  sql("DROP TABLE gvb.layers");
  testing::internal::CaptureStderr();
  // With no table to widen, the upgrade reports that and does not create one.
  EXPECT_EQ(DB_instance_layers_table_upgrade(instance), DB_TABLE_NOEXIST);
  testing::internal::GetCapturedStderr();
}

TEST_F(SystemTables, ReleaseTableDropsAndIsCreatedAgain) {
  ASSERT_EQ(create_catalogue(), 0);
  EXPECT_EQ(DB_instance_release_table_drop(instance), 0);
  EXPECT_EQ(DB_instance_release_table_drop(instance), DB_TABLE_NOEXIST);
  std::string messages;
  ASSERT_EQ(create_catalogue(&messages), 0);
  // The single message shows that the other tables were still there and were left as they are.
  EXPECT_EQ(messages, "VERSION table created...\n");
  // An existing table makes a creator fail, and the release table's creator answers -51.
  testing::internal::CaptureStderr();
  // The creators differ for a table that exists: the states creator answers DB_TABLE_EXISTS, the
  // release table's creator the general GVB_DBMS_ERROR.
  EXPECT_EQ(DB_instance_states_table_create(instance, &storage), DB_TABLE_EXISTS);
  RELEASE release{8, 1, 1, "again", 81100};
  EXPECT_EQ(DB_instance_release_table_create(instance, &release, &storage), GVB_DBMS_ERROR);
  testing::internal::GetCapturedStderr();
  // The failed creation added no second release row.
  EXPECT_EQ(number("SELECT count(*) FROM gvb.version"), 1);
}

}  // namespace
