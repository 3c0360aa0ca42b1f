// The current connection's CLI environment and connection, its statements and the mapping of every
// DBMS failure to a status and an extended error record.
#include "svrsys/db_core.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "svrsys/codepage.h"
#include "svrsys/db_connection.h"
#include "svrsys/db_context.h"
#include "svrsys/db_instance.h"
#include "system/gvb_status.h"

namespace {

SQLCHAR* sql_text(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

template <size_t N>
void copy_text(char (&out)[N], std::string_view text) {
  size_t n = std::min(text.size(), N - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

DB_CLI_ERROR status_record(int return_code) {
  DB_CLI_ERROR record{};
  record.return_code = return_code;
  return record;
}

bool state_is(const DB_CLI_ERROR& record, const char* state) { return strcasecmp(record.sqlstate, state) == 0; }

// The first word of a statement, upper-cased.
std::string first_word(const char* text) {
  std::string word;
  const char* p = text;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  while (*p && std::isalpha(static_cast<unsigned char>(*p))) word += static_cast<char>(std::toupper(static_cast<unsigned char>(*p++)));
  return word;
}

// Statements that change or read rows, as opposed to DDL. Their own commits are skipped
// while a client's user transaction is open, so that the client's work stays undoable.
bool is_data_statement(const char* text) {
  static const char* const words[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH", "VALUES", "MERGE"};
  std::string word = first_word(text);
  return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return word == w; });
}

// One row per DB2 state that the frame turns into a status.
struct DiagStatus {
  const char* state;
  unsigned family;
  int status;
};
constexpr DiagStatus kDiagStatuses[] = {
    {"42S02", DB_DIAG_TABLE_MISSING, DB_TABLE_NOEXIST},   {"42S22", DB_DIAG_COLUMN_MISSING, DB_COLUMN_NOEXIST},
    {"42502", DB_DIAG_NO_PERMISSION, DB_NO_PERMISSIONS},  {"37000", DB_DIAG_ODBC_SYNTAX, DB_INVALID_SQL},
    {"42601", DB_DIAG_SYNTAX, DB_INVALID_SQL},            {"42707", DB_DIAG_SYNTAX, DB_INVALID_SQL},
    {"42S01", DB_DIAG_TABLE_EXISTS, DB_TABLE_EXISTS},     {"42S11", DB_DIAG_INDEX_EXISTS, DB_INDEX_EXISTS},
    {"42S12", DB_DIAG_INDEX_MISSING, DB_INDEX_NOEXIST},   {"42S21", DB_DIAG_COLUMN_EXISTS, DB_ALREADY_EXISTS},
    {"08004", DB_DIAG_BAD_LOGIN, DB_BAD_LOGIN},           {"S1501", DB_DIAG_NO_DATA_SOURCE, DB_DATA_SOURCE_NOT_FOUND},
    {"08001", DB_DIAG_NO_DATA_SOURCE, DB_DATA_SOURCE_NOT_FOUND}, {"38613", DB_DIAG_GRID, DB_GRID_TOO_SMALL},
    {"23522", DB_DIAG_RASTER_IDS, DB_NO_RASTER_ID},       {"23522", DB_DIAG_BAND_IDS, DB_NO_BAND_ID},
};

// States of a failed execution that the executor maps without storing anything.
constexpr unsigned kExecuteFamilies = DB_DIAG_COLUMN_MISSING | DB_DIAG_ODBC_SYNTAX | DB_DIAG_NO_PERMISSION |
                                      DB_DIAG_TABLE_MISSING | DB_DIAG_TABLE_EXISTS | DB_DIAG_INDEX_EXISTS;
constexpr unsigned kDdlFamilies = DB_DIAG_COLUMN_MISSING | DB_DIAG_TABLE_MISSING | DB_DIAG_NO_PERMISSION |
                                  DB_DIAG_COLUMN_EXISTS | DB_DIAG_INDEX_MISSING | DB_DIAG_TABLE_EXISTS |
                                  DB_DIAG_BAD_LOGIN | DB_DIAG_INDEX_EXISTS | DB_DIAG_GRID;

int map_execute_state(const DB_CLI_ERROR& record) { return db_status_of_diag(&record, kExecuteFamilies, 0); }

// The failure of a DDL statement as a status.
int map_ddl_failure(const DB_CLI_ERROR& record, const char* text) {
  if (record.return_code == SQL_NO_DATA) return DB_NO_DATA;
  if (int status = db_status_of_diag(&record, kDdlFamilies, 0)) return status;
  // The older syntax state of a DDL statement stands for a missing index here.
  if (state_is(record, "37000")) return DB_INDEX_NOEXIST;
  // An undefined object is only harmless when the statement wanted it gone.
  if (state_is(record, "42704") && first_word(text) == "DROP") {
    std::fprintf(stderr, "Warning: The trigger does not exist \n");
    return 0;
  }
  if (record.native_error == -601) return DB_TABLE_EXISTS;
  if (record.native_error == -159) return DB_TABLE_NOEXIST;
  if (state_is(record, "01504")) {
    std::fprintf(stderr, "db_execute_ddlsql SQL Stmt: <%s>\n", text);
    return 0;
  }
  if (record.native_error == -289) return DB_LOCK_CONFLICT;
  if (record.native_error == -523) return DB_TABLE_NOEXIST;
  std::fprintf(stderr, "db_execute_ddlsql SQL Stmt: <%s>\n", text);
  return GVB_DBMS_ERROR;
}

// Commits for the statement level; a failure is stored as the instance record.
int statement_commit() {
  SQLRETURN rc = db_commit();
  if (rc == SQL_SUCCESS) return 0;
  DB_CLI_ERROR record = db_get_diag_rec(nullptr, rc);
  std::fprintf(stderr, "Commit Error (%d)\n", rc);
  db_set_instance_xerr(record);
  return GVB_DBMS_ERROR;
}

// Not a CLI code: the rowset size was refused before any fetch.
constexpr SQLRETURN kRowsetSizeRefused = -9999;
// The next row (count 1 or less; the rows-fetched output is then 1) or rowset of count rows.
SQLRETURN fetch_rows(SQLHSTMT* statement, int count, int* rows_fetched) {
  if (count <= 1) {
    *rows_fetched = 1;
    return SQLFetch(*statement);
  }
  if (SQLSetStmtAttr(*statement, SQL_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(count)), 0) !=
      SQL_SUCCESS)
    return kRowsetSizeRefused;
  std::vector<SQLUSMALLINT> row_status(count);
  SQLULEN fetched = 0;
  SQLRETURN rc = SQLExtendedFetch(*statement, SQL_FETCH_NEXT, 0, &fetched, row_status.data());
  *rows_fetched = static_cast<int>(fetched);
  return rc;
}

DB_CLI_ERROR fail_with_diagnostics(SQLHSTMT* statement) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, GVB_DBMS_ERROR);
  db_set_instance_xerr(record);
  record.return_code = GVB_DBMS_ERROR;
  return record;
}

// The application name the CLI gives every connection of the system.
constexpr const char* kSystemApplication = "gvbcli";

// The table a refusal's text names: "... relation "name"" (the database's own text, the name
// alone) or "table <name> ..." (the system's routines, the name qualified); empty when none.
std::string table_named_in(const std::string& said) {
  if (const size_t at = said.find("relation \""); at != std::string::npos) {
    const size_t from = at + std::strlen("relation \""), to = said.find('"', from);
    return to == std::string::npos ? "" : said.substr(from, to - from);
  }
  std::string lowered = said;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const size_t at = lowered.rfind("table ", 0) == 0 ? 0 : lowered.rfind("the table ", 0) == 0 ? 4 : std::string::npos;
  if (at == std::string::npos) return "";
  const size_t from = at + std::strlen("table "), to = said.find_first_of(" ,:", from);
  return said.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Who holds the table, as far as the database shows it to the connection's user: the strongest
// lock another session holds on it, that session's user and whether it is a connection of the
// system (the CLI's application name) or a SQL session, and for a session whose statement the
// user may see, a LOCK TABLE or a TRUNCATE. Empty when no session holds a lock on the table that
// could have stopped the request (*on_a_row when only a lock that lets writers in is held while
// the request did not take the table whole: it met a row another session holds).
}  // namespace

// The database shows its sessions as they were when a transaction first looked: a look at who
// holds a lock sees them anew.
void db_activity_seen_anew(void) {
  SQLHSTMT statement = nullptr;
  if (SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement) != SQL_SUCCESS) return;
  SQLExecDirect(statement, sql_text("SELECT pg_catalog.pg_stat_clear_snapshot()"), SQL_NTS);
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
}

namespace {

std::string lock_holder_of(const char* table, bool* on_a_row) {
  static const char kHolder[] =
      "SELECT CASE WHEN " DB_HOLDER_IS_DATABASE_WORK " THEN '' ELSE coalesce(a.usename, '?') END, "
      "coalesce(a.application_name, ''), l.mode, "
      "upper(coalesce(substr(ltrim(a.query), 1, 8), '')) FROM pg_catalog.pg_locks l "
      "JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'relation' AND l.granted AND l.pid <> pg_catalog.pg_backend_pid() "
      "AND l.database = (SELECT oid FROM pg_catalog.pg_database WHERE datname = pg_catalog.current_database()) "
      "AND l.relation = pg_catalog.to_regclass(?) "
      "ORDER BY pg_catalog.array_position(ARRAY['AccessExclusiveLock', 'ExclusiveLock', 'ShareRowExclusiveLock', "
      "'ShareLock', 'ShareUpdateExclusiveLock', 'RowExclusiveLock', 'RowShareLock', 'AccessShareLock'], "
      "CAST(l.mode AS text)) LIMIT 1";
  SQLHSTMT statement = nullptr;
  if (SQLAllocHandle(SQL_HANDLE_STMT, db_conn().dbc, &statement) != SQL_SUCCESS) return "";
  std::string name = table;
  SQLLEN length = SQL_NTS;
  char user[64] = {0}, application[64] = {0}, mode[32] = {0}, statement_word[16] = {0};
  SQLLEN lengths[4] = {0, 0, 0, 0};
  db_activity_seen_anew();
  SQLRETURN rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, name.size(), 0,
                                  name.data(), 0, &length);
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement, sql_text(kHolder), SQL_NTS);
  char* columns[] = {user, application, mode, statement_word};
  const SQLLEN sizes[] = {sizeof user, sizeof application, sizeof mode, sizeof statement_word};
  for (SQLUSMALLINT i = 0; i < 4 && SQL_SUCCEEDED(rc); ++i)
    rc = SQLBindCol(statement, i + 1, SQL_C_CHAR, columns[i], sizes[i], &lengths[i]);
  const bool found = SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLFetch(statement));
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  if (!found) return "";
  // A lock that keeps writers out stops any request; a weaker one only a request that takes the
  // table whole: another request met a row of it.
  static const char* const kWeak[] = {"AccessShareLock", "RowShareLock", "RowExclusiveLock"};
  const bool weak = std::any_of(std::begin(kWeak), std::end(kWeak), [&](const char* m) { return std::strcmp(mode, m) == 0; });
  if (weak && !db_conn().lock_refusal_whole) {
    *on_a_row = true;
    return "";
  }
  if (!user[0]) return "the database's automatic vacuum holds it";
  // A session whose user the database no longer knows is named by what it does alone.
  const std::string who = std::strcmp(user, "?") == 0 ? std::string("another ") : std::string("user ") + user + "'s ";
  if (std::strcmp(application, kSystemApplication) == 0)
    return who + "connection through the system holds it in an open transaction";
  if (std::strncmp(statement_word, "LOCK", 4) == 0) return who + "SQL session holds it with LOCK TABLE in an open transaction";
  if (std::strncmp(statement_word, "TRUNCATE", 8) == 0) return who + "SQL session holds it with TRUNCATE in an open transaction";
  if (std::strcmp(mode, "AccessExclusiveLock") == 0)
    return who + "SQL session holds it against every other use in an open transaction";
  return who + "SQL session holds it in an open transaction";
}

// The one text of a refusal for a lock: the table, who holds it, and whether the request waited.
void refusal_text(const std::string& table, bool waited, bool on_a_row, char* text, size_t size) {
  const std::string named = !table.empty() ? "The table " + table : "A table the request needed";
  const std::string holder = !table.empty() && !on_a_row ? lock_holder_of(table.c_str(), &on_a_row) : "";
  const std::string held = !holder.empty() ? holder
                           : on_a_row       ? "another connection's open transaction holds a row of it"
                                            : "another connection's open transaction holds it";
  const int bound = db_conn().lock_wait;
  if (waited)
    std::snprintf(text, size,
                  "%s is in use by another connection (%s): a lock on it was not granted within the %d second%s a "
                  "request waits at most for locks, and the request was refused.",
                  named.c_str(), held.c_str(), bound, bound == 1 ? "" : "s");
  else
    std::snprintf(text, size,
                  "%s is in use by another connection (%s): a lock on it was not to be had at once, and the request "
                  "was refused without waiting.",
                  named.c_str(), held.c_str());
}

}  // namespace

extern "C" {

int db_status_of_diag(const DB_CLI_ERROR* record, unsigned families, int otherwise) {
  for (const DiagStatus& row : kDiagStatuses)
    if ((row.family & families) != 0 && state_is(*record, row.state)) return row.status;
  return otherwise;
}

int db_ddl_failure_status(const DB_CLI_ERROR* record, const char* text) { return map_ddl_failure(*record, text); }

SQLHDBC db_connection_handle(void) { return db_conn().dbc; }
int db_driver_ready(void) { return db_conn().driver_ready; }
DB_XERR* db_instance_xerr(void) { return &db_conn().xerr; }

DB_CLI_ERROR db_connect(const char* user, const char* password, char* database) {
  const char* instance_database = db_instance_database();
  if (database[0] == '\0') {
    const char* name = std::getenv("GVB_DATABASE");
    std::snprintf(database, 32, "%s", name && *name ? name : "gvb");
  } else if (std::strcmp(database, "null=database") == 0) {
    std::snprintf(database, 32, "%s", instance_database);
  } else if (strcasecmp(database, instance_database) != 0) {
    return status_record(DB_WRONG_DATABASE);
  }

  DB_CLI_ERROR record = status_record(0);
  SQLHSTMT statement = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &db_conn().env))) {
    std::fprintf(stderr, "db_connect (%s), Error allocating environment\n", database);
    db_set_instance_xerr(record);
    record.return_code = GVB_DBMS_ERROR;
    return record;
  }
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, db_conn().env, &db_conn().dbc))) {
    std::fprintf(stderr, "db_connect (%s), Error allocating connection\n", database);
    db_conn().dbc = nullptr;
    db_set_instance_xerr(record);
    record.return_code = GVB_DBMS_ERROR;
    return record;
  }
  if (SQLSetConnectAttr(db_conn().dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0) != SQL_SUCCESS)
    std::fprintf(stderr, "db_connect (%s), Error setting SQL_AUTOCOMMIT option\n", database);
  if (db_conn().lock_wait > 0 &&
      SQLSetConnectAttr(db_conn().dbc, SQL_ATTR_LOCK_WAIT,
                        reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(db_conn().lock_wait)), 0) != SQL_SUCCESS)
    std::fprintf(stderr, "db_connect (%s), Error setting the lock wait\n", database);

  // User names ignore case; the server's roles are kept in lower case.
  std::string role = user ? user : "";
  std::transform(role.begin(), role.end(), role.begin(), [](unsigned char c) { return std::tolower(c); });
  SQLSMALLINT password_length = password ? static_cast<SQLSMALLINT>(std::strlen(password)) : 0;
  SQLRETURN rc = SQLConnect(db_conn().dbc, sql_text(database), static_cast<SQLSMALLINT>(std::strlen(database)),
                            sql_text(role.c_str()), static_cast<SQLSMALLINT>(role.size()),
                            sql_text(password ? password : ""), password_length);
  if (!SQL_SUCCEEDED(rc)) {
    record = db_get_diag_rec(nullptr, rc);
    db_set_instance_xerr(record);
    record.return_code = GVB_DBMS_ERROR;
    // No connection came of it: drop the handles so that nothing runs on them.
    SQLFreeHandle(SQL_HANDLE_DBC, db_conn().dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, db_conn().env);
    db_conn().dbc = db_conn().env = nullptr;
    return record;
  }
  record.return_code = rc;
  db_check_driver(&record);

  if (record.return_code == SQL_SUCCESS && !(user && strcasecmp(user, "DB2GSE") == 0)) {
    char text[128];
    std::snprintf(text, sizeof text, "set current function path current function path, %s", "DB2GSE");
    if (SQLAllocHandle(SQL_HANDLE_STMT, db_conn().dbc, &statement) != SQL_SUCCESS) return fail_with_diagnostics(nullptr);
    if (SQLExecDirect(statement, sql_text(text), SQL_NTS) != SQL_SUCCESS) {
      record = fail_with_diagnostics(&statement);
      SQLFreeHandle(SQL_HANDLE_STMT, statement);
      return record;
    }
    if (SQLFreeHandle(SQL_HANDLE_STMT, statement) != SQL_SUCCESS) return fail_with_diagnostics(nullptr);
    // The path is a session setting; end the transaction the setting opened so that a later
    // rollback of the caller's work cannot take it back.
    db_commit();
  }
  return record;
}

int db_check_driver(DB_CLI_ERROR* record) {
  SQLUSMALLINT small_value = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(db_conn().dbc, SQL_ODBC_API_CONFORMANCE, &small_value, sizeof small_value, nullptr))) {
    std::fprintf(stderr, "Driver does not have required level 1 ODBC API support.\n");
    return GVB_DBMS_ERROR;
  }
  SQLUSMALLINT supported = 0;
  if (!SQL_SUCCEEDED(SQLGetFunctions(db_conn().dbc, SQL_API_SQLDATASOURCES, &supported)) || supported == 0) {
    std::fprintf(stderr, "Driver does not have required level 2 ODBC API function SQLDataSources.\n");
    return GVB_DBMS_ERROR;
  }
  if (!SQL_SUCCEEDED(SQLGetInfo(db_conn().dbc, SQL_ODBC_SQL_CONFORMANCE, &small_value, sizeof small_value, nullptr))) {
    std::fprintf(stderr, "Driver does not have required core ODBC grammar support.\n");
    return GVB_DBMS_ERROR;
  }
  SQLUINTEGER positioned = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(db_conn().dbc, SQL_POSITIONED_STATEMENTS, &positioned, sizeof positioned, nullptr)) ||
      !(positioned & SQL_PS_POSITIONED_UPDATE) || !(positioned & SQL_PS_SELECT_FOR_UPDATE)) {
    std::fprintf(stderr, "Driver does not have required positioned statement ODBC support.\n");
    return GVB_DBMS_ERROR;
  }

  SQLHSTMT statement = nullptr;
  SQLCHAR prefix[3] = {0}, suffix[3] = {0};
  SQLLEN prefix_length = 0, suffix_length = 0;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_conn().dbc, &statement);
  if (rc == SQL_SUCCESS) rc = SQLGetTypeInfo(statement, SQL_VARCHAR);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement, 4, SQL_C_CHAR, prefix, sizeof prefix, &prefix_length);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement, 5, SQL_C_CHAR, suffix, sizeof suffix, &suffix_length);
  if (rc == SQL_SUCCESS) {
    rc = SQLFetch(statement);
    if (rc != SQL_SUCCESS) std::fprintf(stderr, "Error in determining driver's literal prefix and suffix\n");
  }
  if (rc != SQL_SUCCESS) {
    *record = db_get_diag_rec(statement ? &statement : nullptr, rc);
    if (statement) SQLFreeHandle(SQL_HANDLE_STMT, statement);
    std::fprintf(stderr, "DB_init error %ld\n", static_cast<long>(rc));
    db_set_instance_xerr(*record);
    return GVB_DBMS_ERROR;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  SQLUSMALLINT capable = 0;
  rc = SQLGetInfo(db_conn().dbc, SQL_TXN_CAPABLE, &capable, sizeof capable, nullptr);
  db_conn().driver_ready = 1;
  return rc;
}

void DB_database_get_current(DB_INSTANCE*, char* name) {
  char buffer[32];
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetInfo(db_connection_handle(), SQL_DATABASE_NAME, buffer, sizeof buffer, &length);
  if (!SQL_SUCCEEDED(rc)) {
    db_set_instance_xerr(db_get_diag_rec(nullptr, rc));
    return;
  }
  buffer[sizeof buffer - 1] = '\0';
  std::strcpy(name, buffer);
}

DB_CLI_ERROR db_disconnect(void) {
  DB_CLI_ERROR record = status_record(0);
  if (!db_conn().dbc) return record;
  SQLRETURN rc = db_commit();
  if (rc != SQL_SUCCESS) std::fprintf(stderr, "db_disconnect Commit Error (%d)\n", rc);
  if (rc == SQL_SUCCESS) {
    db_connection_release_slots();  // their statements belong to this session
    rc = SQLDisconnect(db_conn().dbc);
    if (SQL_SUCCEEDED(rc)) rc = SQL_SUCCESS;
  }
  if (rc == SQL_SUCCESS) {
    rc = SQLFreeHandle(SQL_HANDLE_DBC, db_conn().dbc);
    if (rc == SQL_SUCCESS) db_conn().dbc = nullptr;
  }
  if (rc == SQL_SUCCESS) {
    rc = SQLFreeHandle(SQL_HANDLE_ENV, db_conn().env);
    if (rc == SQL_SUCCESS) db_conn().env = nullptr;
  }
  if (rc != SQL_SUCCESS) {
    record = db_get_diag_rec(nullptr, rc);
    db_set_instance_xerr(record);
    record.return_code = GVB_DBMS_ERROR;
    return record;
  }
  db_conn().driver_ready = 0;
  return record;
}

int db_open_cursor(DB_STREAM* stream, SQLHSTMT* statement) {
  *statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_conn().dbc, statement);
  if (rc == SQL_SUCCESS)
    rc = SQLSetStmtAttr(*statement, SQL_ATTR_DEFERRED_PREPARE, reinterpret_cast<SQLPOINTER>(SQL_DEFERRED_PREPARE_OFF), 0);
  if (rc == SQL_SUCCESS) return 0;
  std::fprintf(stderr, "db_open_cursor Open Error (%d).\n", rc);
  DB_CLI_ERROR record = db_get_diag_rec(*statement ? statement : nullptr, rc);
  if (stream) db_set_stream_xerr(stream, record);
  else db_set_instance_xerr(record);
  if (*statement) SQLFreeHandle(SQL_HANDLE_STMT, *statement);
  *statement = nullptr;
  return GVB_DBMS_ERROR;
}

int db_prepare_stmt(void*, SQLHSTMT* statement, const char* text, int) {
  SQLRETURN rc = SQLPrepare(*statement, sql_text(text), SQL_NTS);
  return SQL_SUCCEEDED(rc) ? 0 : rc;
}

int db_prepare_cursor(DB_STREAM* stream, SQLHSTMT* statement, const char* text, int ignored) {
  int status = db_open_cursor(stream, statement);
  if (status != 0) return status;
  return db_prepare_stmt(nullptr, statement, text, ignored);
}

int db_prepare_table_query(SQLHSTMT* statement, const char* text) {
  const int status = db_prepare_cursor(nullptr, statement, text, 0);
  if (status == 0 || status == GVB_DBMS_ERROR) return status;
  DB_CLI_ERROR record = db_get_diag_rec(statement, status);
  db_set_instance_xerr(record);
  return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING, GVB_DBMS_ERROR);
}

int db_odbc_execute_stmt(SQLHSTMT* statement, int execute, int count, int* rows_fetched, int mode) {
  int result = 0;
  int rows_dummy = 0;
  if (!rows_fetched) rows_fetched = &rows_dummy;
  if (execute) {
    SQLULEN processed = 0;
    if (mode == DB_MODE_ARRAY && count > 1) {
      SQLRETURN rc = SQLSetStmtAttr(*statement, SQL_ATTR_PARAMSET_SIZE,
                                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(count)), 0);
      if (rc == SQL_SUCCESS) rc = SQLSetStmtAttr(*statement, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
      if (rc != SQL_SUCCESS) {
        DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
        std::snprintf(record.message, sizeof record.message, "db_odbc_execute_stmt:: SQLSetStmtAttr failed for (%d)\n", 0);
        db_set_instance_xerr(record);
        return GVB_DBMS_ERROR;
      }
    }
    SQLRETURN rc = SQLExecute(*statement);
    // The counter lives on this stack frame: the statement must not keep pointing at it.
    if (mode == DB_MODE_ARRAY && count > 1) SQLSetStmtAttr(*statement, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
      if (int mapped = map_execute_state(record)) return mapped;
      if (rc == SQL_INVALID_HANDLE) {
        record.native_error = 112;
        std::snprintf(record.message, sizeof record.message, "db_odbc_execute_stmt::Invalid ODBC handle (%d)\n", 0);
        db_set_instance_xerr(record);
      }
      return GVB_DBMS_ERROR;
    }
  }
  if (mode == DB_MODE_FETCH) {
    SQLRETURN rc = fetch_rows(statement, count, rows_fetched);
    if (rc == kRowsetSizeRefused) return GVB_DBMS_ERROR;
    if (rc == SQL_NO_DATA) {
      result = DB_END_OF_DATA;
    } else if (!SQL_SUCCEEDED(rc)) {
      DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
      std::snprintf(record.message, sizeof record.message,
                    count <= 1 ? "db_odbc_execute_stmt:: SQLFetch failed for (%d) \n"
                               : "db_odbc_execute_stmt::SQLExtendedFetch failed for (%d) \n",
                    rc);
      db_set_instance_xerr(record);
      result = GVB_DBMS_ERROR;
    }
  }
  // A statement's own commit would also commit a client's open user transaction.
  if (mode != DB_MODE_LEAVE_OPEN && !db_trans_user_active()) {
    if (statement_commit() != 0) result = GVB_DBMS_ERROR;
  }
  return result;
}

int db_execute_fetch(SQLHSTMT* statement, int execute, int count, int* rows_fetched) {
  return db_odbc_execute_stmt(statement, execute, count, rows_fetched, DB_MODE_FETCH);
}

int db_execute_stmt(SQLHSTMT* statement, int count, int mode) {
  int rows = 0;
  return db_odbc_execute_stmt(statement, 1, count, &rows, mode);
}

int db_array_fetch(SQLHSTMT* statement, int count, int* rows_fetched) {
  SQLRETURN rc = fetch_rows(statement, count, rows_fetched);
  if (SQL_SUCCEEDED(rc)) return 0;
  return rc == SQL_NO_DATA ? DB_END_OF_DATA : GVB_DBMS_ERROR;
}

namespace {

// `data`: a change of rows, which a client's open unit of work commits itself.
int execute_ddlsql(const char* text, int store_error, int kind, bool data) {
  SQLHSTMT statement = nullptr;
  DB_CLI_ERROR record{};
  int status = db_open_cursor(nullptr, &statement);
  if (status != 0) {
    record.return_code = status;
    copy_text(record.sqlstate, std::string_view(db_conn().xerr.second_text, strnlen(db_conn().xerr.second_text, 5)));
    record.native_error = db_conn().xerr.dbms_code;
    return map_ddl_failure(record, text);
  }
  SQLRETURN rc = db_prepare_stmt(nullptr, &statement, text, 0);
  if (rc == SQL_SUCCESS) {
    rc = SQLExecute(statement);
    if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  }
  if (rc == SQL_SUCCESS) {
    bool commits = (kind == DB_DDL_COMMIT || kind == DB_DDL_COMMIT_QUIET) &&
                   !(data && db_trans_user_active());
    if (commits) {
      rc = db_commit();
      if (rc != SQL_SUCCESS) {
        record = db_get_diag_rec(nullptr, rc);
        std::fprintf(stderr, "Commit Error (%d)\n", rc);
      }
    }
    if (rc == SQL_SUCCESS) {
      db_free_stmt(&statement);
      return 0;
    }
  } else {
    record = db_get_diag_rec(&statement, rc);
  }
  db_free_stmt(&statement);
  // A wait for another connection's lock that ran out is the request's answer (its lock status
  // and the text naming the table and its holder), whatever the caller keeps of other failures.
  if (store_error || db_lock_wait_ran_out(record.sqlstate)) db_set_instance_xerr(record);
  return map_ddl_failure(record, text);
}

}  // namespace

int db_execute_ddlsql(const char* text, int store_error, int kind) {
  return execute_ddlsql(text, store_error, kind, is_data_statement(text));
}

namespace {

bool plain_id_list(std::string_view text) {
  return text.find_first_not_of("0123456789,- \n\t") == std::string_view::npos;
}

// An id list text ("0,3,12", or a sub-select of ids) as an integer array literal; a sub-select
// is read here, as the caller (a CALL takes no sub-select among its arguments). 0, or the
// failure recorded in the instance's error record and answered -51.
int id_array(const char* list, std::string* array) {
  if (!list || !*list) {
    *array = "NULL";
    return 0;
  }
  if (plain_id_list(list)) {
    std::string ids;
    for (const char* p = list; *p; ++p)
      if (!std::isspace(static_cast<unsigned char>(*p))) ids += *p;
    *array = "'{" + ids + "}'";
    return 0;
  }
  SQLHSTMT statement = nullptr;
  if (int status = db_open_cursor(nullptr, &statement); status != 0) return status;
  const std::string query = std::string("SELECT CAST(x AS INTEGER) FROM (") + list + ") AS ids (x)";
  SQLRETURN rc = db_prepare_stmt(nullptr, &statement, query.c_str(), 0);
  SQLINTEGER id = 0;
  SQLLEN indicator = 0;
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement);
  if (SQL_SUCCEEDED(rc)) rc = SQLBindCol(statement, 1, SQL_C_LONG, &id, 0, &indicator);
  std::string ids;
  while (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(rc = SQLFetch(statement)))
    if (indicator != SQL_NULL_DATA) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  if (rc != SQL_NO_DATA) {
    db_set_instance_xerr(db_get_diag_rec(&statement, rc));
    db_free_stmt(&statement);
    return GVB_DBMS_ERROR;
  }
  db_free_stmt(&statement);
  *array = "'{" + ids + "}'";
  return 0;
}

// Row ids as an integer array literal (null for none).
std::string row_array(const int32_t* ids, int count) {
  if (!ids || count <= 0) return "NULL";
  std::string out = "'{";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}'";
}

}  // namespace

int db_execute_versioned_change(const DB_VERSIONED_CHANGE* change, int store_error, int kind) {
  const REGISTRATION* r = change->registration;
  std::string first, second;
  if (int status = id_array(change->list1, &first); status != 0) return status;
  if (int status = id_array(change->list2, &second); status != 0) return status;
  // The administrator's change of another's table runs as the table's owner; everyone's own
  // work runs as themselves.
  const char* user = db_current_user_name();
  const bool as_owner = DB_instance_user_is_gvb_admin(nullptr, user) && strcasecmp(r->owner, user) != 0;
  const std::string call = std::string("CALL gvbcli.") + (as_owner ? "change_versioned_as_owner(" : "change_versioned(") +
                           std::to_string(change->form) + ", " + std::to_string(r->registration_id) + ", " +
                           std::to_string(change->target) + ", " + first + ", " + second + ", " +
                           std::to_string(change->other) + ", " + row_array(change->row_ids, change->row_count) + ")";
  return execute_ddlsql(call.c_str(), store_error, kind, true);
}

int db_free_stmt(SQLHSTMT* statement) {
  if (statement && *statement) {
    SQLFreeHandle(SQL_HANDLE_STMT, *statement);
    *statement = nullptr;
  }
  return 0;
}

namespace {
std::atomic<void (*)(void)> g_commit_follower{nullptr};
}

void db_set_commit_follower(void (*follower)(void)) { g_commit_follower.store(follower); }

namespace {
std::atomic<void (*)(void)> g_rollback_follower{nullptr};
}

void db_set_rollback_follower(void (*follower)(void)) { g_rollback_follower.store(follower); }

void db_commit_followed(void) {
  if (!db_conn().stamps_changed) return;
  db_conn().stamps_changed = false;
  if (void (*follow)(void) = g_commit_follower.load()) follow();
}

int db_commit(void) {
  // A writable window's work commits once, when the window has seen what it changed; held
  // ends, and a client's open user transaction, leave the work in the open transaction.
  if (db_conn().commits_held || db_conn().ends_held > 0 || db_conn().user_unit) return SQL_SUCCESS;
  const int rc = SQLEndTran(SQL_HANDLE_DBC, db_conn().dbc, SQL_COMMIT);
  if (rc == SQL_SUCCESS) db_commit_followed();
  return rc;
}
int db_rollback(void) {
  if (db_conn().ends_held > 0 || db_conn().user_unit) return SQL_SUCCESS;
  const bool changed = db_conn().stamps_changed;
  db_conn().stamps_changed = false;
  const int rc = SQLEndTran(SQL_HANDLE_DBC, db_conn().dbc, SQL_ROLLBACK);
  // What this connection read of its own changes before they went back is stale now.
  if (changed)
    if (void (*follow)(void) = g_rollback_follower.load()) follow();
  return rc;
}
int db_commit_work(void) { return db_commit(); }
int db_rollback_work(void) { return db_rollback(); }

DB_CLI_ERROR db_get_diag_rec(SQLHSTMT* statement, int return_code) {
  DB_CLI_ERROR record = status_record(return_code);
  SQLSMALLINT length = 0;
  SQLCHAR message[1025];
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLRETURN rc = statement ? SQLGetDiagRec(SQL_HANDLE_STMT, *statement, 1, state, &native, message, sizeof message, &length)
                           : SQLGetDiagRec(SQL_HANDLE_DBC, db_conn().dbc, 1, state, &native, message, sizeof message, &length);
  if (SQL_SUCCEEDED(rc)) {
    copy_text(record.sqlstate, reinterpret_cast<const char*>(state));
    message[sizeof message - 1] = '\0';
    copy_text(record.message, reinterpret_cast<const char*>(message));
    record.native_error = native;
  }
  return record;
}

// The state of a statement whose wait for another session's lock ran out of the connection's bound.
constexpr const char* kBoundedWaitRanOut = "57033";

static void store_xerr(DB_XERR& xerr, const DB_CLI_ERROR& record) {
  xerr.error_code = GVB_DBMS_ERROR;
  xerr.dbms_code = record.native_error;
  copy_text(xerr.message, record.message);
  copy_text(xerr.second_text, record.sqlstate);
  db_conn().lock_wait_ran_out = false;
  db_conn().privilege_wanted = state_is(record, "42502");
  // One text for the event, whichever statement or routine waited; a request that keeps its own
  // answer (the administrator's compression, which holds a table back) keeps a routine's text.
  if (db_lock_wait_ran_out(record.sqlstate))
    db_lock_wait_refused(&xerr, state_is(record, kBoundedWaitRanOut) || db_conn().lock_refusal_status != 0);
}

void db_set_instance_xerr(DB_CLI_ERROR record) {
  std::fprintf(stderr, "GVB_Database Error: %d\n%s\n", record.return_code, record.sqlstate);
  std::fprintf(stderr, "ODBC Error: %s\n", record.sqlstate);
  std::fprintf(stderr, "Database Error: %ld\n", static_cast<long>(record.native_error));
  std::fprintf(stderr, "Error Message: %s\n", record.message);
  store_xerr(db_conn().xerr, record);
}

void db_set_stream_xerr(DB_STREAM* stream, DB_CLI_ERROR record) {
  std::fprintf(stderr, "GVB_ODBC_STREAM Error: %d\n%s\n", record.return_code, record.message);
  store_xerr(stream->xerr, record);
}

void db_clear_instance_xerr(void) { db_conn().xerr = DB_XERR{}; }

void db_lock_wait_request_begin(int status, int whole_table) {
  DB_CONNECTION& c = db_conn();
  c.lock_refusal_status = status;
  c.lock_refusal_whole = whole_table != 0;
  c.lock_refusal_table[0] = '\0';
  c.lock_wait_ran_out = false;
  c.privilege_wanted = false;
  // One bound for all of the request's waits, whatever number of statements it runs.
  if (c.lock_wait > 0) db_lock_wait_left_set(c.lock_wait * 1000L);
}

long db_lock_wait_left(void) {
  SQLUINTEGER left = 0;
  if (!db_conn().dbc || SQLGetConnectAttr(db_conn().dbc, SQL_ATTR_LOCK_WAIT_LEFT, &left, 0, nullptr) != SQL_SUCCESS)
    return db_conn().lock_wait * 1000L;
  return static_cast<long>(left);
}

void db_lock_wait_left_set(long milliseconds) {
  if (!db_conn().dbc) return;
  SQLSetConnectAttr(db_conn().dbc, SQL_ATTR_LOCK_WAIT_LEFT,
                    reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(std::max(milliseconds, 0L))), 0);
}

// Named before nearly every request and read only when one is refused: a plain copy, no
// formatting.
void db_lock_wait_subject(const char* owner, const char* table) {
  if (!table || !*table) return;
  char* subject = db_conn().lock_refusal_table;
  const size_t room = sizeof db_conn().lock_refusal_table - 1;
  size_t used = 0;
  const auto add = [&](const char* part) {
    const size_t n = std::min(std::strlen(part), room - used);
    std::memcpy(subject + used, part, n);
    used += n;
  };
  if (owner && *owner) {
    add(owner);
    add(".");
  }
  add(table);
  subject[used] = '\0';
}

void db_lock_wait_subject_for_statement(const char* owner, const char* table, char* saved) {
  DB_CONNECTION& c = db_conn();
  std::memcpy(saved, c.lock_refusal_table, sizeof c.lock_refusal_table);
  if (!c.lock_refusal_table[0]) db_lock_wait_subject(owner, table);
}

void db_lock_wait_subject_given_back(const char* saved) {
  DB_CONNECTION& c = db_conn();
  std::memcpy(c.lock_refusal_table, saved, sizeof c.lock_refusal_table);
}

int db_lock_wait_ran_out(const char* sqlstate) {
  return sqlstate && (strcasecmp(sqlstate, kBoundedWaitRanOut) == 0 || strcasecmp(sqlstate, "55006") == 0);
}

void db_lock_wait_refused(DB_XERR* xerr, int name_the_table) {
  DB_CONNECTION& c = db_conn();
  c.lock_wait_ran_out = true;
  if (c.lock_refusal_status != 0) xerr->error_code = c.lock_refusal_status;
  if (!name_the_table) return;
  // The database's text tells a lock not to be had at once (NOWAIT) from a wait that ran out, and
  // names a row's table; the table is the request's own where it found one, else the one the
  // database's or a routine's text names.
  const std::string said = xerr->message;
  const bool waited = said.rfind("could not obtain lock", 0) != 0;
  const bool on_a_row = said.find("lock on row") != std::string::npos;
  const std::string table = c.lock_refusal_table[0] ? std::string(c.lock_refusal_table) : table_named_in(said);
  refusal_text(table, waited, on_a_row, xerr->message, sizeof xerr->message);
}

void db_lock_refusal_text(const char* table, int waited, char* text, size_t size) {
  refusal_text(table ? table : "", waited != 0, false, text, size);
}

int db_lock_wait_refusal(void) {
  const DB_CONNECTION& c = db_conn();
  return c.lock_wait_ran_out ? c.lock_refusal_status : 0;
}

int db_lock_wait_answer(int status) {
  if (status != GVB_DBMS_ERROR) return status;
  const int refusal = db_lock_wait_refusal();
  if (refusal != 0) return refusal;
  // A statement the database refused for want of a privilege answers that, whichever path ran it.
  return db_conn().privilege_wanted ? DB_NO_PERMISSIONS : status;
}

void db_set_lock_wait(int seconds) { db_conn().lock_wait = seconds > 0 ? seconds : 0; }
int db_lock_wait(void) { return db_conn().lock_wait; }

int db_append_xerr_text(const char* text) {
  std::string appended = std::string(db_conn().xerr.message) + "(" + (text ? text : "") + ")";
  copy_text(db_conn().xerr.message, appended);
  return 0;
}

void db_stream_copy_instance_xerr(DB_STREAM* stream) {
  stream->xerr.error_code = db_conn().xerr.error_code;
  stream->xerr.dbms_code = db_conn().xerr.dbms_code;
  std::memcpy(stream->xerr.message, db_conn().xerr.message, sizeof db_conn().xerr.message);
  stream->xerr.second_text[0] = '\0';
}

DB_XERR* DB_stream_get_xerr(DB_XERR* out, const DB_STREAM* stream) {
  if (stream) *out = stream->xerr;
  else *out = DB_XERR{};
  return out;
}

void DB_stream_clear_xerr(DB_STREAM* stream) {
  if (stream) stream->xerr = DB_XERR{};
}

char* db_to_upper(void*, char* text, int length) {
  if (!text) return text;
  static const CODEPAGE_RECORD empty{};
  const CODEPAGE_RECORD* page = db_process_codepage();
  if (!page) page = &empty;
  bool converted = page->convert && page->native_class == CODEPAGE_SINGLE_BYTE;
  if (converted) CODEPAGE_tonative(text, length, page);
  if (page->native_class != CODEPAGE_SINGLE_BYTE && page->convert)
    codepage_change_case(text, length, page->client_id, page->client_class, 1);
  else
    codepage_change_case(text, length, page->native_id, page->native_class, 1);
  if (converted) CODEPAGE_tocpg(text, length, page);
  return text;
}

int db_get_current_user(char* name) {
  std::strcpy(name, db_current_user_name());
  return 0;
}

int db_get_new_feature_id(int layer_number, int count) {
  DB_FID_RANGE_FN fn = db_fid_range_callback();
  if (!fn) return -1;
  return fn(db_current_user_context(), layer_number, count);
}

int DB_initialize_new_thread(void*) { return 0; }

}  // extern "C"
