// The process's instance context and the instance services around it.
#include "svrsys/db_instance.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "os/os_process.h"
#include "svrsys/db_connection.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_trans.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"
#include "system/gvs_name_check.h"

namespace {

// An unset GVB_DATABASE and one set to the empty text both give "gvb", so the result is never
// empty.
std::string gvb_database() {
  const char* name = std::getenv("GVB_DATABASE");
  return name && *name ? name : "gvb";
}

// N is deduced from the destination array, so only a real array can be passed, not a pointer. The
// result is always terminated, a null text becomes "", and anything past N - 1 characters is cut
// silently.
template <size_t N>
void copy_text(char (&out)[N], const char* text) {
  std::snprintf(out, N, "%s", text ? text : "");
}

// Has to run before the statement handle is freed, since the diagnostics it reads belong to that
// handle.
void store_statement_failure(SQLHSTMT* statement, int rc) { db_set_instance_xerr(db_get_diag_rec(statement, rc)); }

// Ends a read transaction, unless it is part of a client's open user transaction.
void end_read() {
  if (!db_trans_user_active()) db_commit();
}

// One integer of one row. With commit, executes and fetches in the committing mode.
int integer_query(const char* text, int* value, bool commit) {
  // *value is written only when a row came back and its column was not NULL; no row and a NULL
  // both return 0 and leave it alone. Callers therefore set their default first. A missing table
  // comes back as DB_TABLE_NOEXIST, other failures as GVB_DBMS_ERROR.
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text, 0);
  if (status != 0) {
    if (status != GVB_DBMS_ERROR) store_statement_failure(&statement.handle, status);
    return GVB_DBMS_ERROR;
  }
  SQLINTEGER result = 0;
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &result, 0, &indicator);
  if (rc != SQL_SUCCESS) {
    store_statement_failure(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  int rows = 0;
  // The committing mode executes and fetches in one call. The other leaves the transaction open,
  // so the row has to be fetched by a call of its own below.
  status = commit ? db_execute_fetch(&statement.handle, 1, 1, &rows)
                  : db_odbc_execute_stmt(&statement.handle, 1, 1, &rows, DB_MODE_LEAVE_OPEN);
  if (status == 0 && !commit) status = db_array_fetch(&statement.handle, 1, &rows);
  // Returned before anything is recorded here, so that each caller can decide whether a missing
  // table is an error.
  if (status == DB_TABLE_NOEXIST) return status;
  if (status != 0 && status != DB_END_OF_DATA) {
    store_statement_failure(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  // MAX over an empty table yields one row holding NULL, which is why the indicator is tested: the
  // caller's preset 0 then stands as the answer.
  if (status == 0 && indicator != SQL_NULL_DATA) *value = result;
  return 0;
}

// How long the administrator's maintenance runs a table owner's code (the CLI's server side
// reads the session's setting as it switches to the owner): set for the session and committed
// at once, so that no rollback takes it back.
int bound_owner_code(int32_t seconds) {
  // The last argument, false, makes the setting last for the session rather than the transaction.
  // The value comes from an integer, so it needs no quoting: 30 gives
  // set_config('gvbcli.owner_code_seconds', '30', false).
  const std::string text = "SELECT pg_catalog.set_config('gvbcli.owner_code_seconds', '" + std::to_string(seconds) +
                           "', false)";
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement);
  // The diagnostics are taken while the statement still exists; the next line frees it.
  if (!SQL_SUCCEEDED(rc)) store_statement_failure(&statement, rc);
  if (statement) SQLFreeHandle(SQL_HANDLE_STMT, statement);
  if (!SQL_SUCCEEDED(rc)) return GVB_DBMS_ERROR;
  // The setting holds beyond this transaction only once the commit succeeds, so a failed commit
  // counts as a failure of the whole call.
  return db_commit() == SQL_SUCCESS ? 0 : GVB_DBMS_ERROR;
}

// The statement's one row fetched and its read transaction ended (unless a client's own is
// open): 0, or the DBMS error recorded.
int run_session_call(const char* text) {
  // For calls made for their effect: the row is fetched so that the statement completes, and its
  // value is ignored. The read transaction is ended after a failure too, once the failure has been
  // recorded and the handle freed.
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement);
  if (!SQL_SUCCEEDED(rc)) store_statement_failure(&statement, rc);
  if (statement) SQLFreeHandle(SQL_HANDLE_STMT, statement);
  end_read();
  return SQL_SUCCEEDED(rc) ? 0 : GVB_DBMS_ERROR;
}

// *count is set to 0 first, so it holds 0 after any failure. A missing table is an ordinary DBMS
// error here, unlike in max_id_query.
int count_query(const char* text, int* count) {
  db_clear_instance_xerr();
  *count = 0;
  int status = integer_query(text, count, false);
  return status == DB_TABLE_NOEXIST ? GVB_DBMS_ERROR : status;
}

// The largest id of a column; a missing table gives -37 without an extended error.
int max_id_query(const char* text, int* id) {
  // Prepares the text twice. The first prepare only finds out whether the statement can be
  // prepared, turning a missing table into its own status; integer_query then prepares it again
  // and runs it in the committing mode. An empty table gives 0, because its MAX is NULL and *id
  // was set to 0 beforehand.
  db_clear_instance_xerr();
  *id = 0;
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text, 0);
  if (status != 0) {
    if (status == GVB_DBMS_ERROR) return status;
    // The diagnostic record is kept local instead of being stored, which is what leaves the
    // extended error clear for a missing table.
    DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, status);
    return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING, status);
  }
  // The probing statement is released before integer_query opens one of its own for the same text.
  db_free_stmt(&statement.handle);
  return integer_query(text, id, true);
}

// Builds a set of n bits from a column of ids: id 1 sets bit 0 and id n sets bit n - 1. On success
// the caller owns the bitmap; on every failure *bitmap stays null and the partly filled set is
// destroyed here. An id outside 1 to n ends the call with bad_number, the status the caller chose
// for its kind of object.
int number_bitmap(const char* text, int n, int bad_number, Bitmap** bitmap) {
  db_clear_instance_xerr();
  *bitmap = nullptr;
  // With n of 0 or less nothing is allocated, and the call gives the same status as a failed
  // allocation.
  Bitmap* set = n > 0 ? GVS_Bitmap_Create(n, 0) : nullptr;
  if (!set) return GVB_SERVER_NO_MEMORY;
  constexpr int kRowset = 100;
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text, 0);
  // The prepare's status starts the chain: after a failure the steps below are all skipped and
  // control reaches the error branch behind the loop.
  SQLRETURN rc = status;
  if (rc == SQL_SUCCESS)
    rc = SQLSetStmtAttr(statement.handle, SQL_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kRowset)), 0);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  SQLINTEGER ids[kRowset];
  SQLLEN indicators[kRowset];
  // Column-wise binding: each fetch fills the two arrays in parallel, so they need kRowset
  // elements and must outlive the loop. With 250 rows, the fetches bring 100, 100 and 50, and the
  // next one reports SQL_NO_DATA.
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, ids, sizeof ids[0], indicators);
  while (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    SQLULEN fetched = 0;
    SQLUSMALLINT row_status[kRowset];
    rc = SQLExtendedFetch(statement.handle, SQL_FETCH_NEXT, 0, &fetched, row_status);
    if (!SQL_SUCCEEDED(rc)) break;
    for (SQLULEN i = 0; i < fetched; ++i) {
      // A NULL id leaves no number in its array element, so the row is passed over before the
      // range test.
      if (indicators[i] == SQL_NULL_DATA) continue;
      if (ids[i] < 1 || ids[i] > n) {
        GVS_Bitmap_Destroy(set);
        return bad_number;
      }
      GVS_Bitmap_Set(set, ids[i] - 1, 1);
    }
  }
  // SQL_NO_DATA is the one regular way out of the loop. Any other code here is a failure of the
  // prepare, the execution, the binding or a fetch.
  if (rc != SQL_NO_DATA) {
    if (rc != GVB_DBMS_ERROR) store_statement_failure(statement.handle ? &statement.handle : nullptr, rc);
    GVS_Bitmap_Destroy(set);
    return GVB_DBMS_ERROR;
  }
  // The statement goes before the transaction it read in is ended.
  db_free_stmt(&statement.handle);
  end_read();
  *bitmap = set;
  return 0;
}

}  // namespace

extern "C" {


// Opens the process's connection and makes the instance record for it. The order matters:
// callbacks, code page variable and lock wait are set before the connect, the user name and
// session settings after it, and the record becomes the current instance last. *instance is
// written only on success; until then a unique_ptr holds the record, so each early return frees
// it.
int DB_instance_open(const char* database, const char* user, const char* password, const DB_INSTANCE_CONFIG* config,
                     DB_INSTANCE** instance) {
  // A process that holds a database password is not dumpable (no core file, no tracing).
  if (password && *password) OS_process_hide_memory();
  auto* record = new (std::nothrow) DB_INSTANCE{};
  if (!record) return GVB_SERVER_NO_MEMORY;
  std::unique_ptr<DB_INSTANCE> owned(record);
  record->state_list_log_in_use = 0;
  db_conn().own_process = config->own_process_fn;
  db_conn().process_by_id = config->process_by_id_fn;
  db_conn().registration_by_name = config->registration_by_name_fn;
  db_conn().registration_by_id = config->registration_by_id_fn;

  std::string argument = database ? database : "";
  // The argument may carry a code page behind a semicolon: "gvb;1208" sets DB2CODEPAGE to "1208",
  // replacing an earlier value, and leaves "gvb" as the name. This precedes the name comparison,
  // which would otherwise see the suffix.
  if (size_t semicolon = argument.find(';'); semicolon != std::string::npos) {
    setenv("DB2CODEPAGE", argument.substr(semicolon + 1).c_str(), 1);
    argument.resize(semicolon);
  }
  std::string name = gvb_database();
  // The process serves one database. An empty argument and the literal "null=database" both stand
  // for it; any other name must equal it, ignoring case.
  if (!argument.empty() && argument != "null=database" && strcasecmp(argument.c_str(), name.c_str()) != 0)
    return DB_WRONG_DATABASE;
  db_set_instance_database(name.c_str());

  char connect_name[32];
  // The connect gets the caller's argument, cut to 31 characters, not the configured name; it can
  // therefore be empty or "null=database".
  copy_text(connect_name, argument.c_str());
  db_set_lock_wait(config->lock_wait);
  DB_CLI_ERROR result = db_connect(user, password, connect_name);
  // 0 and 1 are the CLI's SQL_SUCCESS and SQL_SUCCESS_WITH_INFO, so a connect that only brought a
  // warning goes on.
  if (result.return_code != 0 && result.return_code != 1) {
    // A refused login and an unknown data source keep statuses of their own, which
    // DB_instance_open_as_dba relies on to recognise a bad login. The rest becomes a general DBMS
    // error.
    if (int mapped = db_status_of_diag(&result, DB_DIAG_BAD_LOGIN | DB_DIAG_NO_DATA_SOURCE, 0)) return mapped;
    if (result.return_code == DB_WRONG_DATABASE) return DB_WRONG_DATABASE;
    std::fprintf(stderr, "DB_open_instance() db_connect error: %d\n", result.return_code);
    return GVB_DBMS_ERROR;
  }

  char upper_user[32];
  copy_text(upper_user, user);
  db_set_process_codepage(config->codepage);
  db_to_upper(record, upper_user, sizeof upper_user);
  db_set_current_user_name(upper_user);

  // An interval of 0 sets nothing and leaves the autocommit state as it stands.
  if (config->commit_interval != 0) {
    int status = DB_trans_set_autocommit(record, config->commit_interval);
    if (status != 0) return status;
  }
  // Applies to the administrator's sessions alone, and only for a positive bound. A failure to set
  // it fails the open.
  if (config->owner_code_seconds > 0 && DB_instance_user_is_gvb_admin(record, user))
    if (int status = bound_owner_code(config->owner_code_seconds); status != 0) return status;
  if (config->layer_cache_size != 0) db_hook_layer_cache_init(record, config->layer_cache_size);

  db_set_fid_range_callback(config->fid_range_fn);
  // The configuration is copied into the record, so the caller's structure need not outlive the
  // call, though whatever its pointers refer to must. From the next line on the caller owns the
  // record and ends it with DB_instance_close.
  record->config = *config;
  *instance = owned.release();
  db_set_current_instance(*instance, record->config.user_context);
  // The segment's id allocators hand out what the instance's sequences hand out.
  db_ids_install_source();
  GVS_print_debug(stderr, "Instance initialized for %s . . .\n", user ? user : "");
  return 0;
}

// Opens as the user GVB on the configured database. Only after that succeeds are the upper-cased
// password and the opened_as_dba mark kept on the connection state, where
// DB_instance_check_dba_password looks for them. A bad login is reported with the administrator's
// own status.
int DB_instance_open_as_dba(const char* password, const DB_INSTANCE_CONFIG* config, DB_INSTANCE** instance) {
  int status = DB_instance_open(gvb_database().c_str(), "GVB", password, config, instance);
  if (status == DB_BAD_LOGIN) return DB_LOGIN_REFUSED_DBA;
  if (status != 0) return status;
  copy_text(db_conn().admin_password, password);
  GVS_UpperCase(db_conn().admin_password);
  db_conn().opened_as_dba = 1;
  return 0;
}

// Undoes the open: kept scans first, then the connection, the layer cache, the current-instance
// pointer and the record itself. The administrator's mark and password live in the connection
// state, not in the record, so they are cleared separately and can still be reached after the
// delete.
int DB_instance_close(DB_INSTANCE* instance) {
  GVS_print_debug(stderr, "In DB_close_instance...\n");
  // The kept scans hold statements of the connection: they go while it stands, since the
  // disconnect frees every statement it has.
  if (instance && instance->catalog_scans_free) instance->catalog_scans_free(instance->catalog_scans);
  if (instance) instance->catalog_scans = nullptr;
  db_disconnect();
  db_hook_layer_cache_free(instance);
  // Cleared only when it points at this record, so closing one instance does not unset another; it
  // must happen before the delete, or the pointer would dangle.
  if (db_current_instance() == instance) db_set_current_instance(nullptr, nullptr);
  delete instance;
  db_conn().opened_as_dba = 0;
  std::memset(db_conn().admin_password, 0, sizeof db_conn().admin_password);
  return 0;
}

DB_XERR DB_instance_get_xerr(DB_INSTANCE*) { return *db_instance_xerr(); }

int DB_instance_clear_xerr(DB_INSTANCE*) {
  db_clear_instance_xerr();
  return 0;
}

// The caller's buffer must hold 32 bytes; a longer name is cut to 31 characters.
int DB_instance_get_admin_database(DB_INSTANCE*, char* name) {
  if (!name) return GVB_INVALID_PARAM_VALUE;
  std::snprintf(name, 32, "%s", db_admin_database_name());
  return 0;
}

// The copy has no bound of its own, so the caller's buffer must have room for the whole name and
// its terminator. DB_instance_open sets names of at most 31 characters, which need 32 bytes.
int DB_instance_get_current_user(DB_INSTANCE*, char* name) {
  std::strcpy(name, db_current_user_name());
  return 0;
}

int DB_instance_get_admin_user(DB_INSTANCE*, char* name) {
  std::strcpy(name, "GVB");
  return 0;
}

int DB_instance_get_real_user(DB_INSTANCE*, char*) { return 0; }

// The name decides, ignoring case; no query is made. A null or empty user is not the
// administrator.
int DB_instance_user_is_gvb_admin(DB_INSTANCE*, const char* user) {
  return user && *user && strcasecmp(user, "GVB") == 0 ? 1 : 0;
}

// Refuses any password that contains '@', with the status of a bad login. A null password passes.
int DB_instance_check_password(const char* password) {
  return password && std::strchr(password, '@') ? DB_BAD_LOGIN : 0;
}

// Compares with the password kept by DB_instance_open_as_dba, so it answers -1 unless the
// connection was opened that way. Both sides are upper-cased, which makes the comparison ignore
// case.
int DB_instance_check_dba_password(DB_INSTANCE*, const char* password) {
  if (!db_conn().opened_as_dba) return -1;
  char copy[36];
  copy_text(copy, password);
  GVS_UpperCase(copy);
  // The copy holds at most 35 characters. A password of 36 or more is cut there, so its real
  // length is tested too; otherwise a matching beginning could be accepted.
  int result = std::strcmp(copy, db_conn().admin_password) == 0 && std::strlen(password ? password : "") < sizeof copy
                   ? 0
                   : DB_LOGIN_REFUSED_DBA;
  std::memset(copy, 0, sizeof copy);
  return result;
}

int DB_instance_lock(DB_INSTANCE*) { return 0; }

int DB_instance_get_layer_count(DB_INSTANCE* instance, int* count) {
  char table[256], text[512];
  db_make_layers_table_name(instance, table);
  std::snprintf(text, sizeof text, "SELECT count(*) FROM  %s", table);
  return count_query(text, count);
}

int DB_instance_get_state_count(DB_INSTANCE* instance, int* count) {
  char table[256], text[512];
  db_make_states_table_name(instance, table);
  std::snprintf(text, sizeof text, "SELECT count(*) FROM  %s", table);
  return count_query(text, count);
}

int DB_instance_get_rascol_count(DB_INSTANCE*, int* count) {
  char table[256], text[512];
  db_make_raster_columns_table_name(table);
  std::snprintf(text, sizeof text, "SELECT count(*) FROM %s", table);
  return count_query(text, count);
}

// The condition becomes part of the statement and so must be valid SQL. When db_sql_skip_where
// returns null, every row is counted. The text is a std::string, not one of the fixed buffers used
// by the other counts, so a long condition is not cut.
int DB_instance_get_metadata_count(DB_INSTANCE*, const char* where_clause, int* count) {
  char table[256];
  db_make_metadata_table_name(table);
  const char* rest = db_sql_skip_where(where_clause);
  std::string text = std::string("SELECT count(*) FROM ") + table;
  if (rest) text += std::string(" WHERE ") + rest;
  return count_query(text.c_str(), count);
}

// Counts the rows whose object_name equals the given name after upper-casing. The name is cut to
// 225 characters first, and a null name is looked up as the empty text.
int DB_instance_get_metadata_count_by_table(DB_INSTANCE* instance, const char* object_name, int* count) {
  db_clear_instance_xerr();
  *count = 0;
  char table[256], text[512], name[226];
  db_make_metadata_table_name(table);
  copy_text(name, object_name);
  db_to_upper(instance, name, sizeof name);
  // The client's name travels as a value, never as SQL text.
  std::snprintf(text, sizeof text, "SELECT count(*) FROM %s WHERE object_name = ?", table);
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text, 0);
  SQLINTEGER result = 0;
  SQLLEN indicator = 0;
  SQLRETURN rc = status;
  // The parameter is bound by address: name must stay unchanged and in scope until the execution
  // has read it. A null length pointer tells the CLI that the text is null-terminated.
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, sizeof name - 1, 0, name, 0,
                          nullptr);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &result, 0, &indicator);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement.handle);
  // count(*) gives one row even for an empty table, so an end of data at the fetch is treated as a
  // failure like the others.
  if (!SQL_SUCCEEDED(rc)) {
    if (rc != GVB_DBMS_ERROR) store_statement_failure(statement.handle ? &statement.handle : nullptr, rc);
    return GVB_DBMS_ERROR;
  }
  *count = result;
  return 0;
}

int DB_instance_get_layer_number_bitmap(DB_INSTANCE* instance, int n, Bitmap** bitmap) {
  char table[256], text[512];
  db_make_layers_table_name(instance, table);
  std::snprintf(text, sizeof text, "SELECT layer_id from %s", table);
  return number_bitmap(text, n, DB_INVALID_LAYER_NUMBER, bitmap);
}

int DB_instance_get_rascol_number_bitmap(DB_INSTANCE*, int n, Bitmap** bitmap) {
  char table[256], text[512];
  db_make_raster_columns_table_name(table);
  std::snprintf(text, sizeof text, "SELECT rastercolumn_id FROM %s", table);
  return number_bitmap(text, n, DB_INVALID_RASCOL_NUMBER, bitmap);
}

// The format must hold exactly two %s, the database and then the schema: with an administrator's
// database named "gvb", the versions query ends in "gvb.GVB.versions". It is used as a printf
// format, so callers pass literals only.
static int admin_max_id(DB_INSTANCE* instance, const char* format, int* id) {
  char database[32], text[512];
  DB_instance_get_admin_database(instance, database);
  std::snprintf(text, sizeof text, format, database, "GVB");
  return max_id_query(text, id);
}

int DB_instance_get_max_version_id(DB_INSTANCE* instance, int* id) {
  return admin_max_id(instance, "SELECT MAX(version_id) FROM  %s.%s.versions", id);
}

int DB_instance_get_max_metadata_id(DB_INSTANCE* instance, int* id) {
  return admin_max_id(instance, "SELECT MAX(record_id) FROM  %s.%s.metadata", id);
}

int DB_instance_get_max_state_id(DB_INSTANCE* instance, int* id) {
  char table[256], text[512];
  db_make_states_table_name(instance, table);
  std::snprintf(text, sizeof text, "SELECT MAX(state_id) FROM  %s", table);
  return max_id_query(text, id);
}

int DB_instance_get_max_locator_id(DB_INSTANCE* instance, int* id) {
  return admin_max_id(instance, "SELECT MAX(locator_id) FROM  %s.%s.locators", id);
}

// Reads the release record through one row of the version table. A prepare that fails for whatever
// reason, or a table missing at execution, means GVB_PROTOCOL_UNSUPPORTED; an empty table gives
// DB_END_OF_DATA. *release is written only after every step succeeded.
int DB_instance_get_release(DB_INSTANCE* instance, RELEASE* release) {
  char database[32], text[512];
  DB_instance_get_admin_database(instance, database);
  std::snprintf(text, sizeof text, "SELECT major, minor, bugfix, description, release FROM %s.%s.version", database,
                "GVB");
  DbStatement statement;
  if (db_prepare_cursor(nullptr, &statement.handle, text, 0) != 0) return GVB_PROTOCOL_UNSUPPORTED;
  SQLINTEGER major = 0, minor = 0, bugfix = 0, number = 0;
  char description[GVB_RELEASE_DESC_SIZE] = {0};
  SQLLEN indicators[5] = {0};
  SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &major, 0, &indicators[0]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 2, SQL_C_LONG, &minor, 0, &indicators[1]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 3, SQL_C_LONG, &bugfix, 0, &indicators[2]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 4, SQL_C_CHAR, description, sizeof description, &indicators[3]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 5, SQL_C_LONG, &number, 0, &indicators[4]);
  if (rc != SQL_SUCCESS) {
    store_statement_failure(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  int rows = 0;
  int status = db_execute_fetch(&statement.handle, 1, 1, &rows);
  if (status == DB_END_OF_DATA) {
    GVS_print_debug(stderr, "DB_instance_get_release() Error fetching Release record. (%d)\n", status);
    return status;
  }
  if (status == DB_TABLE_NOEXIST) return GVB_PROTOCOL_UNSUPPORTED;
  if (status != 0) {
    // An error that is already recorded is kept; the statement's diagnostics are read only when
    // there is none.
    if (db_instance_xerr()->error_code == 0) store_statement_failure(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  release->major = major;
  release->minor = minor;
  release->bug = bugfix;
  // The whole field is copied, not just the text. The buffer started out zeroed, so no stale bytes
  // from the caller's record remain behind a short description.
  std::memcpy(release->desc, description, sizeof release->desc);
  release->protocol_release = number;
  return 0;
}

// Rewrites the row that carries old_release, including its release number, so a second call with
// the same old number no longer finds that row unless the number stayed the same. The old number
// is an integer printed into the text; the new values travel as parameters.
int DB_instance_update_release(DB_INSTANCE* instance, int old_release, const RELEASE* release) {
  char database[32], text[512];
  DB_instance_get_admin_database(instance, database);
  std::snprintf(text, sizeof text,
                "UPDATE %s.%s.version SET major = ?, minor = ?, bugfix = ?, description = ?, release = ? WHERE release = %d",
                database, "GVB", old_release);
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text, 0);
  if (status != 0) {
    if (status == GVB_DBMS_ERROR) return status;
    DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, status);
    if (db_status_of_diag(&record, DB_DIAG_TABLE_MISSING, 0) == DB_TABLE_NOEXIST) {
      GVS_print_debug(stderr, "db_update_release() ODBC Parse Error (%d)\nRELEASE table does not exist.\n", status);
      return GVB_PROTOCOL_UNSUPPORTED;
    }
    GVS_print_debug(stderr, "db_update_release() OCI Parse Error(%d).\n", status);
    db_set_instance_xerr(record);
    return GVB_DBMS_ERROR;
  }
  SQLINTEGER values[4] = {release->major, release->minor, release->bug, release->protocol_release};
  // One byte longer than the column and zeroed, so the text is terminated even when the
  // description fills its field completely.
  char description[GVB_RELEASE_DESC_SIZE + 1] = {0};
  std::memcpy(description, release->desc, sizeof release->desc);
  SQLRETURN rc = SQL_SUCCESS;
  // Markers 1 to 3 take values[0] to values[2]. Marker 4 is the description, so the release
  // number, values[3], goes to marker 5. All are bound by address and must stay alive until the
  // statement has run.
  for (int i = 0; i < 3 && rc == SQL_SUCCESS; ++i)
    rc = SQLBindParameter(statement.handle, i + 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &values[i], 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, GVB_RELEASE_DESC_SIZE, 0,
                          description, 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 5, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &values[3], 0, nullptr);
  if (rc != SQL_SUCCESS) {
    store_statement_failure(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  status = db_execute_stmt(&statement.handle, 1, 0);
  if (status != 0) {
    store_statement_failure(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  return 0;
}

// begins selects the boolean passed to the routine. The transaction of the call is ended by
// run_session_call, unless a client's user transaction is open; then the call stays part of that.
int DB_instance_maintenance_run(DB_INSTANCE*, int begins) {
  return run_session_call(begins ? "SELECT gvbcli.maintenance_run(true)" : "SELECT gvbcli.maintenance_run(false)");
}

int DB_instance_compress_log_start(DB_INSTANCE*) { return 0; }
int DB_instance_compress_log_finish(DB_INSTANCE*) { return 0; }
int DB_instance_update_system_table_stats(DB_INSTANCE*) { return 0; }
int DB_instance_has_dbs_tables(DB_INSTANCE*) { return DB_TABLE_NOEXIST; }

}  // extern "C"
