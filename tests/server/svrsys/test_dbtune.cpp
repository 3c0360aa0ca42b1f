// DBTUNE: the file grammar (multi-line values, cuts, a section without END), the import with
// its built-in completion, look-ups with fallbacks and scores, the fetch in rowsets, export
// then import, and a refused row.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "svrsys/db_dbtune.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"
#include "system/gvb_status.h"
#include "platform/dari/pg_test_support.h"
#include "server/svrsys/svrsys_fixture.h"

namespace {

// Drives DBTUNE from text to table and back: files are written under a temporary home, read
// straight into parameter records or imported into gvb.dbtune, then looked up, fetched and
// exported. Records bundles the three structures that one file read fills; make_unique
// value-initialises them, so a test starts without leftovers. The look-up and export tests import
// first because they work on the table, while system storage can also be read from the file before
// there is a table.
struct Records {
  std::unique_ptr<DBTUNE_LAYER_PARAMS> layer = std::make_unique<DBTUNE_LAYER_PARAMS>();
  std::unique_ptr<DBTUNE_LOGFILE_PARAMS> logfile = std::make_unique<DBTUNE_LOGFILE_PARAMS>();
  std::unique_ptr<DBTUNE_RASTER_PARAMS> raster = std::make_unique<DBTUNE_RASTER_PARAMS>();
};

TEST(DbtuneFile, SectionsReadAsTheGrammarSays) {
  svrsys_test::TempHome home;
  // The score adds 100 for each value taken, not for each field filled: IN A followed by IN B
  // scores 200 although only IN B remains, and the empty value adds nothing. Lines of an open
  // quote are joined with blanks, which leaves one at the end, and the blank before a # comment
  // stays as well. B_INDEX_1 does not end an open quote, but A_STORAGE does.
  struct Case {
    const char* what;
    const char* file;
    const char* keyword;
    const char* b_storage;
    const char* a_storage;
    int score;
  } cases[] = {
      {"multi-line quoted value", "##K\nB_STORAGE \"IN TS1\n   INDEX IN TS2\"\nEND\n", "K", "IN TS1 INDEX IN TS2 ", "",
       100},
      {"a tab ends a value", "##K\nB_STORAGE IN TS1\tMORE\nEND\n", "k", "IN TS1", "", 100},
      {"a backslash ends a value", "##K\nB_STORAGE IN TS1\\MORE\nEND\n", "K", "IN TS1", "", 100},
      {"comments and blank lines", "##K  rest ignored\n\n  # note\n\tB_STORAGE IN TS1 # why\nEND\n", "K", "IN TS1 ",
       "", 100},
      {"a stop parameter ends an open quote", "##K\nB_STORAGE \"IN TS1\nA_STORAGE IN TS3\nEND\n", "K", "IN TS1",
       "IN TS3", 200},
      {"other lines join an open quote", "##K\nB_STORAGE \"IN TS1\nB_INDEX_1 x\nMORE\"\nEND\n", "K",
       "IN TS1 B_INDEX_1 x  MORE ", "", 100},
      {"the last value counts, an empty one is ignored", "##K\nB_STORAGE IN A\nB_STORAGE IN B\nB_STORAGE \"\"\nEND\n",
       "K", "IN B", "", 200},
      {"unknown parameters are skipped", "##K\nNOT_A_PARAMETER x\nB_STORAGE IN A\nEND\n", "K", "IN A", "", 100},
      {"a section without END swallows the next one", "##K\nB_STORAGE IN A\n##L\nA_STORAGE IN B\nEND\n", "K", "IN A",
       "IN B", 200},
      {"the swallowed section is still found by its own name",
       "##K\nB_STORAGE IN A\n##L\nA_STORAGE IN B\nEND\n", "L", "", "IN B", 100},
      {"a keyword without a section", "##K\nB_STORAGE IN A\nEND\n", "M", "", "", 0},
  };
  for (const Case& c : cases) {
    // The file is written below etc but asked for by its bare name, so the reader finds the
    // directory itself.
    home.write("etc/test.gvb", c.file);
    // Fresh records for each case, so that no value or score carries over from the case before.
    Records r;
    // The status is 0 even when the keyword has no section; only a score of 0 tells that nothing
    // was found. A missing file, checked after the loop, has a status of its own.
    EXPECT_EQ(db_dbtune_read_file_keyword(c.keyword, "test.gvb", r.layer.get(), r.logfile.get(), r.raster.get()), 0)
        << c.what;
    EXPECT_STREQ(r.layer->B_STORAGE, c.b_storage) << c.what;
    EXPECT_STREQ(r.layer->A_STORAGE, c.a_storage) << c.what;
    EXPECT_EQ(r.layer->score, c.score) << c.what;
  }
  Records r;
  EXPECT_EQ(db_dbtune_read_file_keyword("K", "missing.gvb", r.layer.get(), r.logfile.get(), r.raster.get()),
            DBTUNE_FILE_MISSING);
}

// Each test gets its own home directory and an instance with the stored procedures created, since
// the import stores its rows through them.
class Dbtune : public svrsys_test::InstanceTest {
 protected:
  // As a member it exists before SetUp runs and outlives TearDown.
  svrsys_test::TempHome home;

  void SetUp() override {
    // An empty string means the module was installed; any other text is shown by the failed
    // assertion. The module and the bind file are put in place before the procedures are created.
    ASSERT_EQ(pgtest::install_module("gvbsrvsp"), "");
    home.write("lib/gvbsrvsp.bnd", "GVB BIND FILE 1\npackage gvbsrvsp\n");
    InstanceTest::SetUp();
    testing::internal::CaptureStderr();
    int status = DB_instance_stored_procedures_create(instance);
    // Ends the capture before the assertion, so that a failure message reaches the log. The
    // captured text itself is dropped.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0);
  }

  // Imports with GVBVERBOSE set, so that the warnings are printed and can be counted, and unsets
  // it afterwards to keep it from affecting other calls. Both output arguments are optional;
  // without failed, a refused row goes into a local record and is lost.
  int import(const std::string& file, std::string* messages = nullptr, DBTUNE_FAILED_ROW* failed = nullptr) {
    DBTUNE_FAILED_ROW ignored{};
    setenv("GVBVERBOSE", "1", 1);
    testing::internal::CaptureStderr();
    int status = DB_instance_import_dbtune(instance, file.c_str(), failed ? failed : &ignored);
    std::string printed = testing::internal::GetCapturedStderr();
    unsetenv("GVBVERBOSE");
    if (messages) *messages = printed;
    return status;
  }
  // Puts the whole table into one sorted string, so that two states can be compared directly.
  // string_agg over no rows gives null, which the outer coalesce turns into an empty string; the
  // inner one makes a null config_string look the same as an empty one.
  std::string rows() {
    return sql("SELECT coalesce(string_agg(keyword || '/' || parameter_name || '=' || coalesce(config_string, ''), "
               "';' ORDER BY keyword, parameter_name), '') FROM gvb.dbtune");
  }
  // The comparison is exact, so the keyword must be given in upper case, as the import stores it.
  long long rows_of(const char* keyword) {
    return number(std::string("SELECT count(*) FROM gvb.dbtune WHERE keyword = '") + keyword + "'");
  }
};

// Holds 13 parameters. The tests count on that number for rows and scores, so adding or removing
// one changes their expectations.
constexpr const char* kDefaultsSection =
    "##DEFAULTS\nUI_TEXT \"The defaults\"\nB_STORAGE \"IN TSB\"\nB_INDEX_ROWID \"IN TSI\"\nB_INDEX_USER \"IN TSI\"\n"
    "LOB_OPTION \"LOGGED\"\nLOB_SIZE \"2M\"\nA_STORAGE \"IN TSA\"\nA_INDEX_ROWID \"IN TSI\"\nA_INDEX_STATEID \"IN "
    "TSI\"\nA_INDEX_USER \"IN TSI\"\nD_STORAGE \"IN TSD\"\nD_INDEX_STATE_ROWID \"IN TSI\"\nD_INDEX_DELETED_AT \"IN "
    "TSI\"\nEND\n";

TEST_F(Dbtune, ImportCreatesTheTableAndCompletesTheBuiltInKeywords) {
  // B_INDEX_1 and STATES_TABLE are not stored for ROADS, and an empty UI_TEXT is added, so the
  // section ends up as the two rows checked last.
  home.write("etc/dbtune.gvb", std::string(kDefaultsSection) +
                                   "##ROADS\nB_STORAGE \"IN TS1\n INDEX IN TS2\"\nB_INDEX_1 \"never stored\"\n"
                                   "STATES_TABLE \"only for the data dictionary\"\nEND\n"
                                   "##NETWORK_DEFAULTS::DESC\nB_STORAGE \"IN TSN\"\nEND\n");
  std::string messages;
  ASSERT_EQ(import("dbtune.gvb", &messages), 0) << messages;
  size_t warnings = 0;
  // Each search starts one character after the previous hit, so every warning is counted once.
  for (size_t at = messages.find("WARNING: dbtune.gvb does not contain "); at != std::string::npos;
       at = messages.find("WARNING: dbtune.gvb does not contain ", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 46u);  // 47 built-in rows less the one the NETWORK_DEFAULTS::DESC section gave
  // The two warnings differ in their blanks and line breaks, and both wordings are matched
  // exactly.
  EXPECT_NE(messages.find("'LD_INDEX_DATA_ID'. \n\tInserting the default values.\n"), std::string::npos);
  EXPECT_NE(messages.find("'MVTABLES_MODIFIED_INDEX'.\n\t Inserting the default values.\n"), std::string::npos);

  EXPECT_EQ(rows_of("DEFAULTS"), 13);
  EXPECT_EQ(sql("SELECT config_string FROM gvb.dbtune WHERE keyword = 'DEFAULTS' AND parameter_name = 'LOB_SIZE'"),
            "2M");
  // This count and the next four add up to the 47 built-in rows: 5, 12, 10, 10 and 10.
  EXPECT_EQ(rows_of("LOGFILE_DEFAULTS"), 5);
  EXPECT_EQ(rows_of("NETWORK_DEFAULTS"), 12);
  EXPECT_EQ(rows_of("NETWORK_DEFAULTS::NETWORK"), 10);
  EXPECT_EQ(rows_of("NETWORK_DEFAULTS::DESC"), 10);  // its own B_STORAGE and nine built-in rows, no UI_TEXT
  EXPECT_EQ(rows_of("DATA_DICTIONARY"), 10);
  EXPECT_EQ(sql("SELECT string_agg(parameter_name || '=' || config_string, ';' ORDER BY parameter_name) "
                "FROM gvb.dbtune WHERE keyword = 'ROADS'"),
            "B_STORAGE=IN TS1 INDEX IN TS2;UI_TEXT=");  // the procedure keeps no trailing blanks
}

TEST_F(Dbtune, LookupsFallBackToTheDefaultsAndScoreTheirRows) {
  home.write("etc/dbtune.gvb", std::string(kDefaultsSection) +
                                   "##ROADS\nB_STORAGE \"IN TS1\"\nRAS_STORAGE \"IN TSR\"\nEND\n"
                                   "##LOGFILE_DEFAULTS\nLF_STORAGE \"IN TSL\"\nEND\n"
                                   "##DATA_DICTIONARY\nSTATES_TABLE \"IN TSS\"\nEND\n");
  ASSERT_EQ(import("dbtune.gvb"), 0);
  auto layer = std::make_unique<DBTUNE_LAYER_PARAMS>();
  // An own row counts 100 and a row of the defaults 1. ROADS has three own rows and all 13
  // defaults are still counted, which gives 313, though they do not replace its B_STORAGE. An
  // empty keyword reads DEFAULTS as its own section, 13 times 100, without a second pass. A score
  // below 100 therefore means that the keyword has no rows.
  struct Case {
    const char* keyword;
    int score;
    const char* b_storage;
  } cases[] = {{"ROADS", 3 * 100 + 13, "IN TS1"},      // B_STORAGE, RAS_STORAGE, UI_TEXT of its own
               {"roads \t\n", 3 * 100 + 13, "IN TS1"}, // trailing blanks go, case does not matter
               {"NOPE", 13, "IN TSB"},                 // no rows: the defaults, a score below 100
               {"R'); DROP TABLE gvb.dbtune; --", 13, "IN TSB"},
               {"", 13 * 100, "IN TSB"}};
  for (const Case& c : cases) {
    // The same record serves every keyword, so IN TS1 left over from ROADS would show up in the
    // NOPE case.
    ASSERT_EQ(db_dbtune_get_layer_params(layer.get(), c.keyword), 0) << c.keyword;
    EXPECT_EQ(layer->score, c.score) << c.keyword;
    EXPECT_STREQ(layer->B_STORAGE, c.b_storage) << c.keyword;
    EXPECT_STREQ(layer->A_STORAGE, "IN TSA") << c.keyword;
    EXPECT_STREQ(layer->LOB_SIZE, "2M") << c.keyword;
  }
  // The keyword with the quote and DROP TABLE was looked up as plain text: it fell back to the
  // defaults, and the table still has its rows.
  EXPECT_EQ(rows_of("DEFAULTS"), 13);

  auto logfile = std::make_unique<DBTUNE_LOGFILE_PARAMS>();
  // LOGFILE_GIS has no section, so the value comes from LOGFILE_DEFAULTS and the score stays below
  // that of an own row.
  ASSERT_EQ(db_dbtune_get_logfile_params(logfile.get(), "LOGFILE_GIS"), 0);
  EXPECT_STREQ(logfile->LF_STORAGE, "IN TSL");
  EXPECT_LT(logfile->score, DBTUNE_SCORE_OWN);

  auto raster = std::make_unique<DBTUNE_RASTER_PARAMS>();
  EXPECT_EQ(db_dbtune_get_raster_params(raster.get(), "ROADS"), 0);
  EXPECT_STREQ(raster->RAS_STORAGE, "IN TSR");
  // Unlike layers and log files, an unknown raster keyword is an error and does not fall back.
  // DEFAULTS is accepted because it has rows, even though none of them is RAS_STORAGE.
  EXPECT_EQ(db_dbtune_get_raster_params(raster.get(), "NOPE"), DBTUNE_INVALID_RASTER_KEYWORD);
  EXPECT_EQ(db_dbtune_get_raster_params(raster.get(), "DEFAULTS"), 0);
  EXPECT_EQ(db_dbtune_get_raster_params(nullptr, "DEFAULTS"), GVB_INVALID_POINTER);

  auto storage = std::make_unique<DBTUNE_SYSTEM_STORAGE>();
  ASSERT_EQ(DB_read_system_tab_storage_config(instance, "DATA_DICTIONARY", "dbtune.gvb", storage.get()), 0);
  EXPECT_GE(storage->score, DBTUNE_SCORE_OWN);
  EXPECT_STREQ(storage->STATES_TABLE, "IN TSS");
  EXPECT_STREQ(storage->B_STORAGE, "IN TSB");  // the defaults fill the B_ parameters
}

TEST_F(Dbtune, SystemStorageComesFromTheFileBeforeTheTableExists) {
  home.write("etc/dbtune.gvb", "##DATA_DICTIONARY\nB_STORAGE \"IN TSX\"\nVERSIONS_TABLE \"IN TSV\"\nEND\n");
  auto storage = std::make_unique<DBTUNE_SYSTEM_STORAGE>();
  // Nothing has been imported yet, so the values come straight from the file and score 100 each.
  ASSERT_EQ(DB_read_system_tab_storage_config(instance, "DATA_DICTIONARY", "dbtune.gvb", storage.get()), 0);
  EXPECT_EQ(storage->score, 200);
  EXPECT_STREQ(storage->B_STORAGE, "IN TSX");
  EXPECT_STREQ(storage->VERSIONS_TABLE, "IN TSV");
  home.write("etc/dbtune.gvb", "##DEFAULTS\nB_STORAGE \"IN TSX\"\nEND\n");
  // The file's DEFAULTS section does not stand in for a missing DATA_DICTIONARY section. The call
  // still returns 0, so a caller must look at the score. The record is reused, and the empty
  // B_STORAGE shows that IN TSX from the first read was cleared.
  ASSERT_EQ(DB_read_system_tab_storage_config(instance, "DATA_DICTIONARY", "dbtune.gvb", storage.get()), 0);
  EXPECT_EQ(storage->score, 0);
  EXPECT_STREQ(storage->B_STORAGE, "");
}

TEST_F(Dbtune, FetchReadsWholeRowsetsAndTheRest) {
  home.write("etc/dbtune.gvb", "##DEFAULTS\nEND\n");
  // Needed only to create the table that the rows below go into.
  ASSERT_EQ(import("dbtune.gvb"), 0);
  for (int n : {100, 250}) {
    // The rows are inserted directly because a file could not supply them: the reader skips
    // parameter names it does not know, such as P1.
    sql("DELETE FROM gvb.dbtune WHERE keyword = 'MANY'; INSERT INTO gvb.dbtune SELECT 'MANY', 'P' || i, 'v' || i "
        "FROM generate_series(1, " + std::to_string(n) + ") i");
    DBTUNE_ROWS rows{};
    ASSERT_EQ(db_dbtune_fetch_rows("many", "", &rows, DBTUNE_FETCH_KEYWORD), 0);
    EXPECT_EQ(rows.count, n);
    // The fetched rows belong to the caller until they are freed here, once per round.
    db_dbtune_rows_free(&rows);
  }
}

TEST_F(Dbtune, ExportThenImportGivesTheSameRows) {
  // Without its file the load stores the 60 built-in rows and still reports the file missing.
  home.write("etc/dbtune.gvb", "##DEFAULTS\nEND\n");  // read for the table's storage
  ASSERT_EQ(import("missing.gvb"), DBTUNE_FILE_MISSING);
  // The 13 rows of DEFAULTS and the 47 of the other built-in keywords.
  EXPECT_EQ(number("SELECT count(*) FROM gvb.dbtune"), 60);
  // An empty table exports as an empty DEFAULTS section, which imports as the built-in rows.
  sql("DELETE FROM gvb.dbtune");
  ASSERT_EQ(DB_instance_export_dbtune(instance, "empty.gvb"), 0);
  EXPECT_EQ(pgtest::read_file(home.root() + "/etc/empty.gvb"), "##DEFAULTS\n\nEND\n");
  ASSERT_EQ(import("empty.gvb"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.dbtune"), 60);

  // Keyword and parameter are in lower case here and are expected in upper case in the table.
  home.write("etc/dbtune.gvb", std::string(kDefaultsSection) +
                                   "##roads\nb_storage \"IN TS1\n INDEX IN TS2\"\nCOMMENT \"a comment\"\nEND\n");
  ASSERT_EQ(import("dbtune.gvb"), 0);
  std::string before = rows();
  EXPECT_NE(before.find("ROADS/B_STORAGE=IN TS1 INDEX IN TS2;ROADS/COMMENT=a comment;ROADS/UI_TEXT="),
            std::string::npos);
  ASSERT_EQ(DB_instance_export_dbtune(instance, "out.gvb"), 0);
  // The import replaces the rows of the former load; rows kept from it would make the comparison
  // below fail.
  ASSERT_EQ(import("out.gvb"), 0);
  // The built-in DATA_DICTIONARY rows have no UI_TEXT; as a file section it gets one.
  std::string after = rows();
  const std::string added = "DATA_DICTIONARY/UI_TEXT=;";
  // An assertion, because the next line computes positions from this match and would cut at the
  // wrong place without one.
  ASSERT_NE(after.find(added), std::string::npos);
  // Takes the one added row out, with the separator after it, and expects the rest to be
  // unchanged.
  EXPECT_EQ(after.substr(0, after.find(added)) + after.substr(after.find(added) + added.size()), before);
  ASSERT_EQ(DB_instance_export_dbtune(instance, "out.gvb"), 0);
  ASSERT_EQ(import("out.gvb"), 0);
  // The second round adds nothing, since the UI_TEXT row is now in the table and is exported with
  // the others.
  EXPECT_EQ(rows(), after);
}

TEST_F(Dbtune, ARefusedRowEndsTheLoadAndIsReported) {
  // The same parameter twice in one section: reading a file into records lets the last value win,
  // but the import refuses the second row. The reported value 2M shows which of the two was turned
  // down.
  home.write("etc/dbtune.gvb", "##MYKEY\nLOB_SIZE \"1M\"\nLOB_SIZE \"2M\"\nEND\n");
  DBTUNE_FAILED_ROW failed{};
  EXPECT_EQ(import("dbtune.gvb", nullptr, &failed), GVB_DBMS_ERROR);
  EXPECT_STREQ(failed.keyword, "MYKEY");
  EXPECT_STREQ(failed.parameter, "LOB_SIZE");
  EXPECT_STREQ(failed.config_string, "2M");
  // The database's own error stays available from the instance after the failed load.
  EXPECT_NE(DB_instance_get_xerr(instance).error_code, 0);
}

}  // namespace
