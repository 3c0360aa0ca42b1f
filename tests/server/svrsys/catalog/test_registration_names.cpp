// Names of a registration row stand in the registration statements only as identifiers: a row
// the administrator planted with a quote, blank, parenthesis, comment or semicolon in any of its
// names is refused (-322) by every statement family that reads it, and nothing is sent.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "server/svrsys/layer/prepared_texts.h"
#include "server/svrsys/unsafe_names.h"
#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/db_dbms.h"
#include "svrsys/layer/layer_hooks.h"

// Direct executions (DDL) are kept beside the prepared texts.
extern "C" SQLRETURN __real_SQLExecDirect(SQLHSTMT, SQLCHAR*, SQLINTEGER);
// The __wrap_ and __real_ pair follows the linker's --wrap convention: calls to SQLExecDirect from
// other objects land here and are passed on. The text is recorded before the call, so a statement
// the server rejects is on record too. It is read up to its terminating zero, whatever the length
// argument says.
extern "C" SQLRETURN __wrap_SQLExecDirect(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  g_prepared.emplace_back(reinterpret_cast<const char*>(text));
  return __real_SQLExecDirect(s, text, length);
}

namespace {

// These strings serve both as column names of gvb.table_registry and as keys compared with the
// names in the two tests, so the spelling must agree in all those places.
const char* const kFields[] = {"owner", "table_name", "rowid_column", "database_name"};

class RegistrationNames : public catalog_test::CatalogTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it is checked here
  // before the database is used.
  void SetUp() override {
    CatalogTest::SetUp();
    if (HasFatalFailure()) return;
    db_layer_install_hooks();
    dbname = svrsys_test::upper(database);
    sql("DROP SCHEMA IF EXISTS joe CASCADE; CREATE SCHEMA joe; CREATE TABLE joe.parcels (objectid INTEGER)");
  }
  // The administrator's row: JOE.PARCELS with row-id column OBJECTID, multiversioned, one
  // field replaced by the bad name; read back through the registration scan.
  REGISTRATION planted(const std::string& field, const std::string& bad) {
    // The result goes into the VALUES list without added quotes, so it has to be a complete SQL
    // literal, quoting included. An empty field matches no column, and the row then gets the good
    // names throughout.
    auto value = [&](const std::string& name, const std::string& good) {
      return unsafe_names::planted(field, bad, name, good);
    };
    // The test loops plant row 900 again for each bad name, so the previous one has to go first.
    sql("DELETE FROM gvb.table_registry WHERE registration_id = 900");
    // Object flags 9 are 0x8, multiversioned, plus 0x1.
    sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
        "object_flags, registration_date, minimum_id) VALUES (900, " +
        value("database_name", dbname) + ", " + value("owner", "JOE") + ", " + value("table_name", "PARCELS") + ", " +
        value("rowid_column", "OBJECTID") + ", 9, 1000, 1)");
    REGISTRATION r{};
    // The argument 1 starts a scan and 0 continues it. The loop stops at row 900 or at the first
    // status other than 0; if the row never came, the check below fails.
    for (int status = DB_registration_scan(instance, 1, &r); status == 0 && r.registration_id != 900;)
      status = DB_registration_scan(instance, 0, &r);
    EXPECT_EQ(r.registration_id, 900);
    return r;
  }
  std::string dbname;
};

TEST_F(RegistrationNames, EveryStatementFamilyRefusesABadNameFromARow) {
  // The lambdas bring calls with different output arguments to one signature, so a single loop can
  // hold them all to the same two expectations.
  const std::vector<std::pair<const char*, std::function<int(REGISTRATION&)>>> families = {
      {"table check", [&](REGISTRATION& r) { return DB_registration_verify_table(instance, &r); }},
      {"row-id column", [&](REGISTRATION& r) { return DB_registered_table_add_rowid_column(instance, &r); }},
      {"row-id seeding",
       [&](REGISTRATION& r) {
         uint32_t largest = 0;
         return DB_registered_table_get_max_rowid(instance, &r, &largest);
       }},
      {"row query column",
       [&](REGISTRATION& r) {
         char column[160] = "";
         return DB_registered_table_get_row_query_column(instance, &r, column);
       }},
      {"dependent tables",
       [&](REGISTRATION& r) {
         // On a refusal the list stays null and the count 0, so the clean-up below does nothing;
         // on success the caller frees each name and then the array.
         char** names = nullptr;
         int count = 0;
         int status = DB_registration_get_dependent_tables(instance, &r, r.table_name, &names, &count);
         for (int i = 0; i < count; ++i) std::free(names[i]);
         std::free(names);
         return status;
       }},
  };
  for (const char* field : kFields) {
    for (const char* bad : unsafe_names::kNames) {
      REGISTRATION r = planted(field, bad);
      for (const auto& [family, run] : families) {
        // Clearing here leaves only the statements of this one call to be searched for the marker.
        g_prepared.clear();
        EXPECT_EQ(run(r), DB_NOT_AN_IDENTIFIER) << family << ", " << field << " = " << bad;
        // The status alone would not show this: a call could send the bad name first and report
        // the refusal afterwards.
        EXPECT_FALSE(unsafe_names::marker_sent(g_prepared)) << family << ", " << field << " = " << bad;
      }
    }
  }
  // The same row with good names passes the check and reads the table.
  REGISTRATION good = planted("", "");
  EXPECT_EQ(DB_registration_verify_table(instance, &good), 0);
  char column[160] = "";
  EXPECT_EQ(DB_registered_table_get_row_query_column(instance, &good, column), 0);
  EXPECT_STREQ(column, "OBJECTID");
}

TEST_F(RegistrationNames, ANameThatIsNoIdentifierNeverReachesTheRow) {
  for (const char* field : kFields) {
    for (const char* bad : unsafe_names::kNames) {
      REGISTRATION r{};
      // This record exists only in memory; one name is bad and the other three are good, so a
      // refusal can be traced to the field in the message.
      r.registration_id = 901;
      r.object_flags = 0x1;
      r.minimum_id = 1;
      const std::string name(field);
      std::snprintf(r.database_name, sizeof r.database_name, "%s", name == "database_name" ? bad : dbname.c_str());
      std::snprintf(r.owner, sizeof r.owner, "%s", name == "owner" ? bad : "JOE");
      std::snprintf(r.table_name, sizeof r.table_name, "%s", name == "table_name" ? bad : "PARCELS");
      std::snprintf(r.rowid_column, sizeof r.rowid_column, "%s", name == "rowid_column" ? bad : "OBJECTID");
      EXPECT_EQ(DB_sp_registry_def_insert(instance, &r), DB_NOT_AN_IDENTIFIER) << field << " = " << bad;
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.table_registry WHERE registration_id = 901"), "0");
  // Row 900 has to exist with good names, so that the rename and the update below have a row they
  // could change.
  REGISTRATION good = planted("", "");
  for (const char* bad : unsafe_names::kNames) {
    EXPECT_EQ(DB_sp_registry_def_change_table_name(instance, 900, bad), DB_NOT_AN_IDENTIFIER) << bad;
    // Each round alters a fresh copy, so a bad name never carries over into the next round.
    REGISTRATION changed = good;
    std::snprintf(changed.rowid_column, sizeof changed.rowid_column, "%s", bad);
    EXPECT_EQ(DB_sp_registry_def_update(instance, &changed), DB_NOT_AN_IDENTIFIER) << bad;
  }
  // Anything left uncommitted is dropped first; the row must then still show both good names, so
  // no refused call has committed a change.
  db_rollback();
  EXPECT_EQ(sql("SELECT table_name || ',' || rowid_column FROM gvb.table_registry WHERE registration_id = 900"),
            "PARCELS,OBJECTID");
}

}  // namespace
