// The catalogue procedures on the private cluster: their signatures, their creation with the
// package bind and the undo after a failed creation, the creation helper that makes an
// existing procedure again, and the procedure check with its count and release rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>
#include <string>

#include "svrsys/db_checks.h"
#include "svrsys/db_procs.h"
#include "system/gvb_status.h"
#include "platform/dari/pg_test_support.h"
#include "server/svrsys/svrsys_fixture.h"

namespace {

// The first line is a header that creation insists on, and the second names the package, which
// appears in the catalogue in upper case as GVB.GVBSRVSP. The failure cases further down leave out
// the header or put a hyphen in the name.
constexpr const char* kBindFile = "GVB BIND FILE 1\npackage gvbsrvsp\n";

// A plain TEST without the fixture, because the signatures come from the library's own table and
// need no database.
TEST(ProcedureCatalogue, SignaturesGiveTheCallsTheirParameterMarkers) {
  int count = 0;
  db_procedure_catalogue(&count);
  EXPECT_EQ(count, DB_PROCEDURE_COUNT);
  struct Case {
    const char* name;
    int group;
    // OUT parameters count as well as IN ones: gvb_insert_dbtune has three IN and two OUT
    // parameters in the declaration compared below, which makes 5.
    int markers;
  } cases[] = {{"gvb_release_proc", DB_PROC_RELEASE, 1},    {"gvb_set_base_state", DB_PROC_STATE, 2},
               {"gvb_insert_state", DB_PROC_STATE, 6},      {"gvb_insert_layer", DB_PROC_LAYER, 24},
               {"gvb_insert_raster", DB_PROC_RASTER, 12},   {"gvb_rename_raster", DB_PROC_RASTER, 2},
               {"gvb_delete_metadata", DB_PROC_METADATA, 12}, {"gvb_lock_sref", DB_PROC_SPATIAL_REFERENCE, 2},
               {"gvb_trunc_dbtune", DB_PROC_DBTUNE, 2},     {"gvb_insert_dbtune", DB_PROC_DBTUNE, 5}};
  for (const Case& c : cases) {
    const DB_PROCEDURE* p = db_procedure_find(c.name);
    // Fatal, because the next lines read through the pointer.
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->group, c.group) << c.name;
    EXPECT_EQ(db_procedure_parameter_count(p), c.markers) << c.name;
  }
  char declaration[1024];
  db_procedure_declaration(db_procedure_find("gvb_insert_dbtune"), declaration, sizeof declaration);
  EXPECT_STREQ(declaration,
               "CREATE PROCEDURE GVB.gvb_insert_dbtune (IN config_keyword VARCHAR(32), IN parameter_name VARCHAR(32), "
               "IN config_string VARCHAR(2048), OUT msgCode INTEGER, OUT reserved VARCHAR(1024)) EXTERNAL NAME "
               "'gvbsrvsp!gvb_insert_dbtune' LANGUAGE C PARAMETER STYLE DB2DARI NOT FENCED");
}

// Runs creation and check of the catalogue procedures against a real instance and reads the
// outcome back from the catalogue views. Each test gets a home directory with a usable bind file
// and the installed library module; create() and check() run the code under test and hand back its
// status, while procedures() and packages() show what it left in the database. Tests change the
// bind file or the procedures between calls to reach the other outcomes.
class Procedures : public svrsys_test::InstanceTest {
 protected:
  svrsys_test::TempHome home;

  void SetUp() override {
    // An empty string means the module was installed. A fatal failure here keeps the test body
    // from running, so no test works against a missing library.
    ASSERT_EQ(pgtest::install_module("gvbsrvsp"), "");
    home.write("lib/gvbsrvsp.bnd", kBindFile);
    InstanceTest::SetUp();
  }

  int create() {
    // Creation writes to stderr, and the capture keeps that out of the test log. Google Test
    // allows one stderr capture at a time, so create() and check() must not be called while a test
    // holds a capture of its own.
    testing::internal::CaptureStderr();
    int status = DB_instance_stored_procedures_create(instance);
    testing::internal::GetCapturedStderr();
    return status;
  }
  int check() {
    testing::internal::CaptureStderr();
    int status = DB_instance_stored_procedures_exists(instance);
    testing::internal::GetCapturedStderr();
    return status;
  }
  std::string procedures() {
    // string_agg gives null over no rows; coalesce turns that into an empty string, so "no
    // procedures" can be compared as text. The order by name makes the list comparable with
    // kLibraryProcedures.
    return sql("SELECT coalesce(string_agg(procname, ',' ORDER BY procname), '') FROM syscat.procedures "
               "WHERE procschema = 'GVB'");
  }
  std::string packages() {
    // Gives one schema.name/grantee entry per row, for example GVB.GVBSRVSP/PUBLIC. A second
    // package row would lengthen the text and fail the comparison.
    return sql("SELECT coalesce(string_agg(pkgschema || '.' || pkgname || '/' || grantee, ','), '') "
               "FROM syscat.packages");
  }
  // Procedures of the names the library does not have yet, so that the catalogue is complete.
  void provide_missing_names() {
    int count = 0;
    const DB_PROCEDURE* catalogue = db_procedure_catalogue(&count);
    std::string text;
    for (int i = 0; i < count; ++i)
      if (!catalogue[i].in_library)
        text += std::string("CREATE PROCEDURE gvb.") + catalogue[i].name + "() LANGUAGE plpgsql AS $$BEGIN END$$;";
    // With each name already in the library the text stays empty and no statement is sent.
    if (!text.empty()) sql(text);
  }
};

// Every procedure of the catalogue, as DB2's catalogue view names them.
std::string library_procedures() {
  int count = 0;
  const DB_PROCEDURE* catalogue = db_procedure_catalogue(&count);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(svrsys_test::upper(catalogue[i].name));
  // The catalogue has an order of its own, while procedures() sorts by name, so both sides must be
  // sorted before they are compared as one string.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
  return joined;
}
// Filled during static initialisation, before main, so db_procedure_catalogue must not depend on
// objects of other source files that are initialised at run time.
const std::string kLibraryProcedures = library_procedures();

TEST_F(Procedures, CreationMakesTheLibraryProceduresAndBindsThePackage) {
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(procedures(), kLibraryProcedures);
  EXPECT_EQ(packages(), "GVB.GVBSRVSP/PUBLIC");
  // They belong to the catalogue's owner role, which may not log in and is no superuser;
  // every user may call them but the administrator's own.
  EXPECT_EQ(sql("SELECT string_agg(DISTINCT pg_get_userbyid(proowner), ',') FROM pg_proc WHERE pronamespace = "
                "'gvb'::regnamespace AND proname LIKE 'gvb\\_%'"),
            "gvb_catalogue");
  EXPECT_EQ(sql("SELECT rolcanlogin OR rolsuper FROM pg_roles WHERE rolname = 'gvb_catalogue'"), "f");
  EXPECT_EQ(sql("SELECT string_agg(proname, ',' ORDER BY proname) FROM pg_proc WHERE pronamespace = "
                "'gvb'::regnamespace AND NOT has_function_privilege('public', oid, 'EXECUTE')"),
            "gvb_insert_dbtune,gvb_lock_sref,gvb_trunc_dbtune");
  // Over procedures that exist, each is dropped and made again.
  std::string before = sql("SELECT oid FROM pg_proc WHERE proname = 'gvb_trunc_dbtune'");
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(procedures(), kLibraryProcedures);
  // PostgreSQL keeps the oid under CREATE OR REPLACE, so a new oid proves a drop followed by a new
  // creation.
  EXPECT_NE(sql("SELECT oid FROM pg_proc WHERE proname = 'gvb_trunc_dbtune'"), before);
}

TEST_F(Procedures, AFailedCreationDropsWhatTheRunCreatedBeforeIt) {
  // A function of the same signature makes the last declaration of the DBTUNE group fail.
  sql("CREATE FUNCTION gvb.gvb_insert_dbtune(varchar, varchar, varchar) RETURNS integer LANGUAGE sql AS 'SELECT 1'");
  EXPECT_EQ(create(), SQL_ERROR);
  // The procedures made earlier in the same run are gone too, and the blocking function is not
  // listed because the view shows procedures.
  EXPECT_EQ(procedures(), "");
  DB_XERR xerr = DB_instance_get_xerr(instance);
  // The call itself returned SQL_ERROR; the instance's error record holds the library's own code
  // and, in second_text, the SQL state.
  EXPECT_EQ(xerr.error_code, GVB_DBMS_ERROR);
  EXPECT_STREQ(xerr.second_text, "42S11");
}

TEST_F(Procedures, WithoutAUsableBindFileNothingIsDropped) {
  // A full set must exist first, otherwise a failed run would have nothing to lose.
  ASSERT_EQ(create(), 0);
  struct Case {
    // The three cases are a missing file, a file without its header line, and a package name with
    // a hyphen in it.
    const char* contents;  // null: no file
  } cases[] = {{nullptr}, {"package gvbsrvsp\n"}, {"GVB BIND FILE 1\npackage gvb-srvsp\n"}};
  for (const Case& c : cases) {
    // Removing a file that is already gone returns false and does not throw, so the pass after the
    // "no file" case needs no test for it.
    std::filesystem::remove(home.root() + "/lib/gvbsrvsp.bnd");
    if (c.contents) home.write("lib/gvbsrvsp.bnd", c.contents);
    EXPECT_EQ(create(), GVB_DBMS_ERROR) << (c.contents ? c.contents : "no file");
    EXPECT_EQ(procedures(), kLibraryProcedures);
  }
}

TEST_F(Procedures, CreationHelperMakesAnExistingProcedureAgain) {
  char declaration[1024];
  db_procedure_declaration(db_procedure_find("gvb_release_proc"), declaration, sizeof declaration);
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_create_stored_procedure(instance, nullptr, declaration, "gvb_release_proc"), 0);
  // sql() asks over a connection of its own and sees the procedure once it is committed.
  db_commit();
  std::string first = sql("SELECT oid FROM pg_proc WHERE proname = 'gvb_release_proc'");
  EXPECT_EQ(db_create_stored_procedure(instance, nullptr, declaration, "gvb_release_proc"), 0);
  db_commit();
  std::string second = sql("SELECT oid FROM pg_proc WHERE proname = 'gvb_release_proc'");
  // The parameter list is never closed, so the database rejects the text. This call comes last
  // because the error record is read after it.
  EXPECT_NE(db_create_stored_procedure(instance, nullptr, "CREATE PROCEDURE GVB.broken (", "broken"), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(DB_instance_get_xerr(instance).error_code, GVB_DBMS_ERROR);
}

TEST_F(Procedures, CheckCountsTheNamesAndAsksTheLibraryForItsRelease) {
  ASSERT_EQ(create(), 0);
  provide_missing_names();  // none: the library has every procedure
  struct Case {
    const char* what;
    const char* change;  // SQL run before the check
    bool bind_file;
    int expected;
    // Binding follows the count of names and comes before the verdict on the release: with release
    // 10 the check answers -1 although the package was bound, while a missing name stops it before
    // the bind.
    bool binds;  // the package is bound again
  } cases[] = {
      {"all present", "", true, 0, true},
      {"without the bind file", "", false, 0, false},
      {"one missing", "DROP PROCEDURE gvb.gvb_lock_sref", true, -1, false},
      {"one under another schema", "CREATE SCHEMA other; CREATE PROCEDURE other.gvb_lock_sref() LANGUAGE plpgsql "
                                   "AS $$BEGIN END$$",
       true, -1, false},
      {"release 10", "CREATE PROCEDURE gvb.gvb_lock_sref() LANGUAGE plpgsql AS $$BEGIN END$$;"
                     "DROP PROCEDURE gvb.gvb_release_proc; CREATE PROCEDURE gvb.gvb_release_proc(OUT release "
                     "integer) LANGUAGE plpgsql AS $$BEGIN release := 10; END$$",
       true, -1, true},
      {"release 11", "CREATE OR REPLACE PROCEDURE gvb.gvb_release_proc(OUT release integer) LANGUAGE plpgsql "
                     "AS $$BEGIN release := 11; END$$",
       true, 0, true},
  };
  // The cases build on one another and must keep their order. gvb_lock_sref, dropped in the third
  // case, is still missing from the gvb schema in the fourth, and the fifth puts it back before
  // replacing gvb_release_proc with one that answers 10.
  for (const Case& c : cases) {
    // The first two cases carry no SQL and run on the procedures as create() left them.
    if (*c.change) sql(c.change);
    std::filesystem::remove(home.root() + "/lib/gvbsrvsp.bnd");
    if (c.bind_file) home.write("lib/gvbsrvsp.bnd", kBindFile);
    // Clears the package of the creation or of an earlier case, so that a row found afterwards
    // comes from this check.
    sql("DELETE FROM syscat.packages");
    EXPECT_EQ(check(), c.expected) << c.what;
    EXPECT_EQ(packages(), c.binds ? "GVB.GVBSRVSP/PUBLIC" : "") << c.what;
  }
}

}  // namespace
