// The instance checks: stored procedures, and the release row with every system table.
#include "svrsys/db_checks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "svrsys/db_core.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_ids_commit.h"
#include "svrsys/db_stamps.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_message.h"
#include "svrsys/db_names.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_systables.h"
#include "svrsys/db_trans.h"
#include "system/gvb_status.h"

namespace {

// Copies the statement's diagnostics into the instance's extended error, so it must run before the
// handle is freed or used again.
int statement_failure(SQLHSTMT* statement, SQLRETURN rc) {
  db_set_instance_xerr(db_get_diag_rec(statement, rc));
  return GVB_DBMS_ERROR;
}

// Prints whatever extended error the instance holds at that moment. Call it right after the
// failure, before another call can replace the error.
void print_dbms_detail(DB_INSTANCE* instance) {
  DB_XERR xerr = DB_instance_get_xerr(instance);
  std::fprintf(stderr, "DBMS error code: %d\n%s\n%s\n", xerr.dbms_code, xerr.message, xerr.second_text);
}

typedef int (*Check)(DB_INSTANCE*);
typedef int (*Creator)(DB_INSTANCE*, const DBTUNE_SYSTEM_STORAGE*);

// One row of the table check: `check` answers 0 when the table is there, and `creator` runs only
// when the answer equals `missing`. Other answers stop the whole run.
struct TableStep {
  const char* word;
  const char* failure_word;  // the word in the creation failure's message
  Check check;
  Creator creator;
  // The answer of `check` that means "absent". It is kept per row because the LAYERS check has a
  // code of its own.
  int missing;
  bool data_type_check;  // answers -53 for an inconsistent data type
};

// DB_instance_system_tables_create walks these rows from top to bottom and stops at the first
// failure, so the order here is the order of creation.
const TableStep kSteps[] = {
    {"SPATIAL_REFERENCES", "SPATIAL_REFERENCE", DB_instance_spatial_ref_table_exists,
     DB_instance_spatial_ref_table_create, DB_TABLE_NOEXIST, false},
    {"GEOMETRY_COLUMNS", "GEOMETRY_COLUMNS", DB_instance_geocol_table_exists, DB_instance_geocol_table_create,
     DB_TABLE_NOEXIST, true},
    {"LAYERS", "LAYERS", DB_instance_layers_table_exists, DB_instance_layers_table_create, DB_LAYERS_TABLE_MISSING,
     false},
    {"RASTER_COLUMNS", "RASTER_COLUMNS", DB_instance_rascol_table_exists, DB_instance_rascol_table_create,
     DB_TABLE_NOEXIST, true},
    {"TABLE_REGISTRY", "TABLE_REGISTRY", DB_instance_registry_table_exists, DB_instance_registry_table_create,
     DB_TABLE_NOEXIST, false},
    {"STATES", "STATES", DB_instance_states_table_exists, DB_instance_states_table_create, DB_TABLE_NOEXIST, false},
    {"VERSIONS", "VERSIONS", DB_instance_versions_table_exists, DB_instance_versions_table_create, DB_TABLE_NOEXIST,
     false},
    {"MVTABLES_MODIFIED", "MVTABLES_MODIFIED", DB_instance_modified_table_exists, DB_instance_modified_table_create,
     DB_TABLE_NOEXIST, false},
    {"METADATA", "METADATA", DB_instance_metadata_table_exists, DB_instance_metadata_table_create, DB_TABLE_NOEXIST,
     false},
    {"STATE_LINEAGES", "STATE_LINEAGES", DB_instance_lineages_table_exists, DB_instance_lineages_table_create,
     DB_TABLE_NOEXIST, false},
    {"LOCATORS", "LOCATORS", DB_instance_gvblocators_table_exists, DB_instance_gvblocators_table_create,
     DB_TABLE_NOEXIST, true},
};

constexpr int kInconsistentDataType = -53;

}  // namespace

extern "C" {

// Works in three steps: counts the expected procedures in the catalogue, binds their package, then
// calls gvb_release_proc to learn which release is installed. The answer is 0 when they are usable
// and -1 when the count is wrong or the release too low; a database error gives a different code,
// with its details in the instance's extended error.
int DB_instance_stored_procedures_exists(DB_INSTANCE* instance) {
  char text[4096];
  int length = std::snprintf(text, sizeof text,
                             "SELECT count(*) FROM syscat.procedures where procschema = upper('%s') AND procname IN (",
                             "GVB");
  int procedures = 0;
  const DB_PROCEDURE* catalogue = db_procedure_catalogue(&procedures);
  // Each name is written with a trailing comma, and `length` is the offset where the next one
  // starts.
  for (int i = 0; i < procedures; ++i)
    length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "%s upper('%s'),", "",
                            catalogue[i].name);
  // Replaces the last comma by the closing bracket: after names a and b the text ends in
  // "upper('a'), upper('b'),", and its final character becomes ")". The NUL behind it stays in
  // place.
  text[length - 1] = ')';

  SQLINTEGER count = 0;
  SQLLEN indicator = 0;
  {
    // The inner block ends this statement's scope before the package is bound and the release
    // procedure is called.
    DbStatement statement;
    int status = db_prepare_cursor(nullptr, &statement.handle, text, 0);
    if (status != 0) return status;
    SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &count, 0, &indicator);
    if (rc != SQL_SUCCESS) return statement_failure(&statement.handle, rc);
    rc = SQLExecute(statement.handle);
    if (!SQL_SUCCEEDED(rc)) return statement_failure(&statement.handle, rc);
    rc = SQLFetch(statement.handle);
    // A count(*) yields one row even when nothing matches, so a fetch without a row is treated as
    // a failure, not as zero procedures.
    if (rc != SQL_SUCCESS) return statement_failure(&statement.handle, rc);
  }
  // The count must match exactly, so a surplus fails the check as a shortage does.
  if (count != DB_PROCEDURE_COUNT) return -1;

  db_bind_procedure_package(DB_PROCEDURE_BIND_FILE);  // its outcome does not change the check

  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  if (rc != SQL_SUCCESS) return rc;
  SQLINTEGER release = 0;
  SQLLEN release_indicator = 0;
  char entry[64], call[128];
  db_make_procedure_name(instance, "gvb_release_proc", 0, entry);
  std::snprintf(call, sizeof call, "call %s(?)", entry);
  // The procedure returns its release through its single output parameter. The driver writes to
  // `release` during execution, so the binding must come before SQLExecDirect.
  rc = SQLBindParameter(statement, 1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &release, 0, &release_indicator);
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(call), SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) {
    int status = statement_failure(&statement, rc);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return status;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  // Only a lower bound is tested: procedures newer than the lowest accepted release pass.
  return release < DB_PROCEDURE_RELEASE_LOWEST ? -1 : 0;
}

int DB_instance_system_tables_exists(DB_INSTANCE*) { return 0; }

// Brings the instance's tables up to what the server needs: default transaction, release row,
// compatibility test, the tables of kSteps, then ids, stamps and the commit check. Tables that
// exist are left alone, so it can run on an instance that is already complete. The stamps and the
// commit check are created on each run with no existence test here, so their functions must cope
// with objects already present. Progress and errors go to stderr.
int DB_instance_system_tables_create(DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage) {
  int status = DB_trans_def_start(instance);
  if (status != 0) {
    print_dbms_detail(instance);
    std::fprintf(stderr, "ERROR starting default transaction. (%d).\n", status);
    return status;
  }
  RELEASE release{};
  status = DB_instance_get_release(instance, &release);
  // This code from the release read is taken to mean that the instance has no release table yet,
  // so one is created. It does not end the run as other errors do.
  if (status == GVB_PROTOCOL_UNSUPPORTED) {
    // Starts from zeros so that nothing the failed read left behind reaches the new row.
    release = RELEASE{};
    // Splits the release text at its dots: "4.2.1" would give major 4, minor 2 and bug 1.
    std::sscanf(DB_RELEASE_TEXT, "%d.%d.%d", &release.major, &release.minor, &release.bug);
    release.protocol_release = DB_RELEASE_NUMBER;
    char first[64] = {0}, second[64] = {0}, third[64] = {0};
    DB_dbms_get_rev(first, second, third);
    // The second and third texts change places in the description, and the result is cut to the
    // size of the field.
    std::snprintf(release.desc, sizeof release.desc, "%s %s %s", first, third, second);
    status = DB_instance_release_table_create(instance, &release, storage);
    if (status != 0) {
      std::fprintf(stderr, "Error creating VERSION table. (%d)\n", status);
      print_dbms_detail(instance);
      return status;
    }
    std::fprintf(stderr, "VERSION table created...\n");
  } else if (status != 0) {
    print_dbms_detail(instance);
    std::fprintf(stderr, "ERROR getting GVB server Release. (%d).\n", status);
    return status;
  }
  // Both bounds are inclusive. A row written just above passes through the same test as one read
  // from the database.
  if (release.protocol_release < DB_RELEASE_LOWEST || release.protocol_release > DB_RELEASE_HIGHEST) {
    int major = 0, minor = 0, bug = 0;
    std::sscanf(DB_RELEASE_TEXT, "%d.%d.%d", &major, &minor, &bug);
    std::fprintf(stderr, "Previous GVB Server Release %d.%d.%d is not compatible with the current Release %d.%d.%d.\n\n",
                 release.major, release.minor, release.bug, major, minor, bug);
    return GVB_PROTOCOL_UNSUPPORTED;
  }
  for (const TableStep& step : kSteps) {
    status = step.check(instance);
    if (status == 0) continue;
    // The LAYERS row is recognised by its creator. For it, an answer other than 0 or "missing" is
    // reported as an outdated schema, so this test must come before the general ones below.
    if (step.creator == DB_instance_layers_table_create && status != step.missing) {
      std::fprintf(stderr, "Need to upgrade GVB table schema.\n");
      return -1;
    }
    // Only the flagged rows give -53 this meaning. From an unflagged row it falls through to the
    // next test and is returned as an unexpected error.
    if (step.data_type_check && status == kInconsistentDataType) {
      std::fprintf(stderr, "Inconsistent data type in %s table.\n", step.word);
      return -1;
    }
    // Creating is allowed only when the table is known to be absent. After a check that failed for
    // another reason the table might exist, so the run ends with the check's own code.
    if (status != step.missing) {
      std::fprintf(stderr, "Unable to verify the existence of the %s table, error = %d.\n", step.word, status);
      print_dbms_detail(instance);
      return status;
    }
    std::fprintf(stderr, "%s table being created...\n", step.word);
    status = step.creator(instance, storage);
    if (status != 0) {
      std::fprintf(stderr, "ERROR in creating %s table.\nError: %d\n", step.failure_word, status);
      print_dbms_detail(instance);
      return -1;
    }
    std::fprintf(stderr, "%s table created...\n", step.word);
  }
  // The sources of the instance's ids; an instance of an older build gets them here.
  status = db_ids_exist(instance);
  // Here -1 means the sequences are absent, and the result of creating them replaces it. Other
  // non-zero answers skip the creation and are reported below.
  if (status == -1) status = db_ids_create(instance, 1);
  if (status != 0) {
    std::fprintf(stderr, "ERROR in creating the id sequences.\nError: %d\n", status);
    print_dbms_detail(instance);
    return -1;
  }
  // The change stamps of layers and registrations, with their triggers.
  if ((status = db_stamps_create(instance)) != 0) {
    std::fprintf(stderr, "ERROR in creating the change stamps.\nError: %d\n", status);
    print_dbms_detail(instance);
    return -1;
  }
  // The check of the ids a transaction carries, inside its commit.
  if ((status = db_ids_commit_create(instance)) != 0) {
    std::fprintf(stderr, "ERROR in creating the check of written ids.\nError: %d\n", status);
    print_dbms_detail(instance);
    return -1;
  }
  return 0;
}

}  // extern "C"
