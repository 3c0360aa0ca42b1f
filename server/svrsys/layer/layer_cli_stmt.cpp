// The statement wrapper and the one-statement operation.
#include "svrsys/layer/layer_cli_stmt.h"

#include <cstdio>
#include <cstring>

#include "svrsys/db_core.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

// Reads the diagnostic and writes the operation's two debug lines.
void report(DB_CLI_STMT* wrapper, const char* operation) {
  // Runs first because the debug lines below, and callers that go on to status_of or
  // db_cli_save_error, read the fields it refreshes.
  db_cli_error(wrapper);
  GVS_print_debug(stderr, "%s: %d, %s\n%s: %s\n", operation, wrapper->native_code, wrapper->sqlstate, operation,
                  wrapper->message);
}

DB_CLI_ERROR record_of(const DB_CLI_STMT* wrapper) {
  DB_CLI_ERROR record{};
  record.return_code = GVB_DBMS_ERROR;
  std::snprintf(record.sqlstate, sizeof record.sqlstate, "%s", wrapper->sqlstate);
  std::snprintf(record.message, sizeof record.message, "%s", wrapper->message);
  record.native_error = wrapper->native_code;
  return record;
}

// The wrapper's diagnostic as a status: the families given, else -51.
int status_of(const DB_CLI_STMT* wrapper, unsigned families) {
  DB_CLI_ERROR record = record_of(wrapper);
  return db_status_of_diag(&record, families, GVB_DBMS_ERROR);
}

// The SQLSTATE travels in second_text. error_code is -51 here even when the operation itself
// returns a more specific status from status_of.
void copy_into(DB_XERR* xerr, const DB_CLI_STMT* wrapper) {
  xerr->error_code = GVB_DBMS_ERROR;
  xerr->dbms_code = wrapper->native_code;
  std::snprintf(xerr->message, sizeof xerr->message, "%s", wrapper->message);
  std::snprintf(xerr->second_text, sizeof xerr->second_text, "%s", wrapper->sqlstate);
}

// The wrapper never gets a statement, so its handle kind stays the connection's, report reads the
// connection's diagnostic, and there is nothing to free. A warning counts as failure.
int end_transaction(SQLSMALLINT completion, const char* operation) {
  DB_CLI_STMT wrapper;
  db_cli_init(&wrapper);
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, wrapper.connection, completion);
  if (rc == SQL_SUCCESS) return 0;
  report(&wrapper, operation);
  return GVB_DBMS_ERROR;
}

}  // namespace

extern "C" {

// Overwrites the wrapper without releasing anything, so a wrapper that still holds a statement
// must go through db_cli_free first. Until a statement exists, diagnostics are read from the
// connection.
DB_CLI_STMT* db_cli_init(DB_CLI_STMT* wrapper) {
  std::memset(wrapper, 0, sizeof *wrapper);
  wrapper->connection = db_connection_handle();
  wrapper->handle_kind = SQL_HANDLE_DBC;
  wrapper->char_indicator = SQL_NTS;
  return wrapper;
}

// Keeps a statement that is already there, so callers may repeat the call. A failure returns the
// raw CLI code, not -51.
int db_cli_allocate(DB_CLI_STMT* wrapper) {
  if (wrapper->statement) return 0;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, wrapper->connection, &wrapper->statement);
  if (rc == SQL_SUCCESS) {
    wrapper->handle_kind = SQL_HANDLE_STMT;
    return 0;
  }
  // Leaves no stale handle behind: a later call tries the allocation again and db_cli_free has
  // nothing to do.
  wrapper->statement = nullptr;
  report(wrapper, "db_cli_allocate");
  return rc;
}

int db_cli_prepare(DB_CLI_STMT* wrapper, const char* text) {
  int status = db_cli_allocate(wrapper);
  if (status != 0) return status;
  wrapper->handle_kind = SQL_HANDLE_STMT;
  SQLRETURN rc = SQLPrepare(wrapper->statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
  // A warning also fails the preparation. A missing table gets its own status through
  // DB_DIAG_TABLE_MISSING, everything else becomes -51.
  if (rc != SQL_SUCCESS) {
    db_cli_error(wrapper);
    return status_of(wrapper, DB_DIAG_TABLE_MISSING);
  }
  wrapper->prepared = 1;
  return 0;
}

// Answers 1 when the position is taken and 0 when it is refused, the reverse of the status
// convention used by the other calls. Positions count from 1, and one less is stored because the
// bind increments first: 3 is kept as 2, and the next bind uses 3.
int db_cli_set_param_position(DB_CLI_STMT* wrapper, int position) {
  if (position <= 0) return 0;
  wrapper->param_position = position - 1;
  return 1;
}

int db_cli_bind_by_pos(DB_CLI_STMT* wrapper, int value_type, int sql_type, SQLULEN column_size, void* buffer,
                       SQLLEN buffer_length, SQLLEN* indicator) {
  // The defaults are fields of the wrapper shared by its parameters: SQL_NTS for CHAR and VARCHAR,
  // whose buffers must be null-terminated, and 0 for other types. A NULL value needs an indicator
  // of the caller's own.
  if (!indicator)
    indicator = (sql_type == SQL_CHAR || sql_type == SQL_VARCHAR) ? &wrapper->char_indicator : &wrapper->param_indicator;
  // The CLI keeps only the addresses and reads them at execution, so buffer, indicator and wrapper
  // must stay in place until then.
  SQLRETURN rc = SQLBindParameter(wrapper->statement, static_cast<SQLUSMALLINT>(++wrapper->param_position),
                                  SQL_PARAM_INPUT, static_cast<SQLSMALLINT>(value_type),
                                  static_cast<SQLSMALLINT>(sql_type), column_size, 0, buffer, buffer_length, indicator);
  if (rc == SQL_SUCCESS) return 0;
  report(wrapper, "db_cli_bind_by_pos");
  return GVB_DBMS_ERROR;
}

int db_cli_set_column_position(DB_CLI_STMT* wrapper, int position) {
  if (position <= 0) return 0;
  wrapper->column_position = position - 1;
  return 1;
}

// Columns bound without an indicator share one field, so a caller that must recognise NULL or a
// length passes its own. An array fetch needs one indicator per row. Buffers are filled by the
// fetch and must outlive it.
int db_cli_define_by_pos(DB_CLI_STMT* wrapper, int value_type, void* buffer, SQLLEN buffer_length, SQLLEN* indicator) {
  SQLRETURN rc = SQLBindCol(wrapper->statement, static_cast<SQLUSMALLINT>(++wrapper->column_position),
                            static_cast<SQLSMALLINT>(value_type), buffer, buffer_length,
                            indicator ? indicator : &wrapper->column_indicator);
  if (rc == SQL_SUCCESS) return 0;
  report(wrapper, "db_cli_define_by_pos");
  return GVB_DBMS_ERROR;
}

int db_cli_execute_stmt(DB_CLI_STMT* wrapper, int rows_per_fetch) {
  if (rows_per_fetch > 1) {
    SQLRETURN rc = SQLSetStmtAttr(wrapper->statement, SQL_ATTR_ROW_ARRAY_SIZE,
                                  reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(rows_per_fetch)), 0);
    // Each fetch writes its row count through this pointer, so the wrapper must not move or go out
    // of scope while the statement is in use.
    if (rc == SQL_SUCCESS) rc = SQLSetStmtAttr(wrapper->statement, SQL_ATTR_ROWS_FETCHED_PTR, &wrapper->rows_fetched, 0);
    if (rc != SQL_SUCCESS) {
      report(wrapper, "db_cli_execute_stmt:SQLSetStmtAttr");
      return GVB_DBMS_ERROR;
    }
  }
  SQLRETURN rc = SQLExecute(wrapper->statement);
  if (rc == SQL_SUCCESS) return 0;
  report(wrapper, "db_cli_execute_stmt");
  return GVB_DBMS_ERROR;
}

int db_cli_fetch(DB_CLI_STMT* wrapper) {
  // Lets column binding start again at column 1 after a fetch.
  wrapper->column_position = 0;
  SQLRETURN rc = SQLFetchScroll(wrapper->statement, SQL_FETCH_NEXT, 0);
  if (rc == SQL_SUCCESS) return 0;
  // The end of the rows is no error: it has a status of its own and leaves the stored diagnostic
  // alone.
  if (rc == SQL_NO_DATA) return DB_CLI_END;
  report(wrapper, "db_cli_fetch");
  return GVB_DBMS_ERROR;
}

// Meaningful after an execution with more than one row per fetch. With 25 rows and an array of 10,
// the fetches report 10, 10 and 5, then db_cli_fetch returns DB_CLI_END.
SQLULEN db_cli_rows_fetched(const DB_CLI_STMT* wrapper) { return wrapper->rows_fetched; }

// Compares with the last diagnostic read. Success does not clear that, so ask only straight after
// a failure.
int db_cli_sqlstate_is(const DB_CLI_STMT* wrapper, const char* sqlstate) {
  return sqlstate && std::strcmp(wrapper->sqlstate, sqlstate) == 0 ? 1 : 0;
}

int db_cli_close(DB_CLI_STMT* wrapper) {
  SQLRETURN rc = SQLFreeStmt(wrapper->statement, SQL_CLOSE);
  if (rc != SQL_SUCCESS) {
    db_cli_error(wrapper);
    return GVB_DBMS_ERROR;
  }
  db_cli_reset(wrapper);
  return 0;
}

// Changes bookkeeping only: the statement, the connection and the last diagnostic stay, and no CLI
// call is made.
void db_cli_reset(DB_CLI_STMT* wrapper) {
  wrapper->param_position = 0;
  wrapper->column_position = 0;
  wrapper->rows_fetched = 0;
  wrapper->column_indicator = 0;
  wrapper->param_indicator = 0;
  wrapper->char_indicator = SQL_NTS;
  wrapper->prepared = 0;
}

// Does nothing without a statement, so cleanup paths can call it unconditionally. If the release
// fails, the handle is kept.
void db_cli_free(DB_CLI_STMT* wrapper) {
  if (!wrapper->statement) return;
  SQLRETURN rc = SQLFreeHandle(SQL_HANDLE_STMT, wrapper->statement);
  if (rc != SQL_SUCCESS) {
    std::fprintf(stderr, "db_cli_free: %d\n", rc);
    return;
  }
  wrapper->statement = nullptr;
  db_cli_reset(wrapper);
}

uint32_t db_cli_is_prepared(const DB_CLI_STMT* wrapper) { return wrapper->prepared; }

SQLHSTMT db_cli_get_handle(const DB_CLI_STMT* wrapper) { return wrapper->statement; }

// The handle kind decides whose diagnostic is read, so it must name the handle of the call that
// failed. The fields are emptied first so that an earlier error cannot pass for this one. Only the
// first record is fetched.
void db_cli_error(DB_CLI_STMT* wrapper) {
  wrapper->native_code = 0;
  wrapper->message[0] = '\0';
  wrapper->sqlstate[0] = '\0';
  SQLHANDLE handle = nullptr;
  if (wrapper->handle_kind == SQL_HANDLE_DBC) handle = wrapper->connection;
  else if (wrapper->handle_kind == SQL_HANDLE_STMT) handle = wrapper->statement;
  else {
    std::fprintf(stderr, "db_cli_error: invalid SQL handle\n");
    return;
  }
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  SQLGetDiagRec(wrapper->handle_kind, handle, 1, reinterpret_cast<SQLCHAR*>(wrapper->sqlstate), &native,
                reinterpret_cast<SQLCHAR*>(wrapper->message), sizeof wrapper->message, &length);
  wrapper->native_code = native;
}

// Copies what the last db_cli_error stored and fetches nothing itself.
void db_cli_save_error(const DB_CLI_STMT* wrapper) {
  DB_XERR* xerr = db_instance_xerr();
  if (xerr) copy_into(xerr, wrapper);
}

void db_cli_copy_error_to_stream(const DB_CLI_STMT* wrapper, DB_STREAM* stream) {
  if (stream) copy_into(&stream->xerr, wrapper);
}

// Codes already set survive, while the native code and both texts are overwritten from the
// instance. With 0 in the instance and -105 in the target, the instance becomes -51 and the target
// keeps -105.
void db_cli_copy_error_to_rastercolumn(DB_XERR* rastercolumn_error) {
  DB_XERR* xerr = db_instance_xerr();
  if (!xerr || !rastercolumn_error) return;
  if (xerr->error_code == 0) xerr->error_code = GVB_DBMS_ERROR;
  if (rastercolumn_error->error_code == 0) rastercolumn_error->error_code = GVB_DBMS_ERROR;
  rastercolumn_error->dbms_code = xerr->dbms_code;
  std::memcpy(rastercolumn_error->message, xerr->message, sizeof xerr->message);
  std::memcpy(rastercolumn_error->second_text, xerr->second_text, sizeof xerr->second_text);
}

int db_cli_describe_columns(DB_CLI_STMT* wrapper, const char*, const char* schema, const char* table,
                            const char* column) {
  if (!table) return DB_CLI_MISSING_ARGUMENT;
  auto text = [](const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); };
  auto length = [](const char* s) { return static_cast<SQLSMALLINT>(s ? std::strlen(s) : 0); };
  // Needs an allocated statement. The catalogue argument is ignored, a null schema or column does
  // not restrict the search, and the CLI takes the names as search patterns.
  SQLRETURN rc = SQLColumns(wrapper->statement, nullptr, 0, text(schema), length(schema), text(table), length(table),
                            text(column), length(column));
  if (rc == SQL_SUCCESS) return 0;
  report(wrapper, "db_cli_describe_columns");
  return GVB_DBMS_ERROR;
}

// Writes *nullable only when returning 0: 0 for a column that refuses NULL, 1 for one that accepts
// it. Without a matching column the result is DB_CLI_END.
int db_cli_column_is_nullable(const char* catalog, const char* schema, const char* table, const char* column,
                              int32_t* nullable) {
  if (!table || !column || !nullable) return DB_CLI_MISSING_ARGUMENT;
  DB_CLI_STMT wrapper;
  db_cli_init(&wrapper);
  int16_t value = 0;
  int status = db_cli_allocate(&wrapper);
  if (status == 0) status = db_cli_describe_columns(&wrapper, catalog, schema, table, column);
  // Column 11 of the SQLColumns result is NULLABLE. The setter's 1 means success and has to be
  // turned into status 0.
  if (status == 0) status = db_cli_set_column_position(&wrapper, 11) == 1 ? 0 : GVB_DBMS_ERROR;
  if (status == 0) status = db_cli_define_by_pos(&wrapper, SQL_C_SHORT, &value, 0, nullptr);
  if (status == 0) status = db_cli_fetch(&wrapper);
  db_cli_free(&wrapper);  // released on every path
  if (status != 0) return status;
  if (value == SQL_NULLABLE_UNKNOWN) return -1;
  *nullable = value;
  return 0;
}

int db_odbc_execute_ddlsql(const char* text, int keep_error, int kind) {
  DB_CLI_STMT wrapper;
  db_cli_init(&wrapper);
  int allocated = db_cli_allocate(&wrapper);
  if (allocated != 0) return allocated;
  SQLRETURN rc = SQLExecDirect(wrapper.statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
  // Kinds 1 and 3 commit, and only after a plain SQL_SUCCESS; other kinds leave the transaction to
  // the caller.
  if (rc == SQL_SUCCESS && (kind == 1 || kind == 3)) {
    rc = SQLEndTran(SQL_HANDLE_DBC, wrapper.connection, SQL_COMMIT);
    // A failed commit leaves its diagnostic on the connection, not on the statement.
    wrapper.handle_kind = SQL_HANDLE_DBC;
  }
  // SQL_SUCCESS is 0 and serves as the status. Errors and warnings are mapped below, SQL_NO_DATA
  // becomes 0, and other codes pass through unchanged.
  int result = rc;
  if (rc == SQL_ERROR || rc == SQL_SUCCESS_WITH_INFO) {
    report(&wrapper, "db_odbc_execute_ddlsql");
    result = status_of(&wrapper, DB_DIAG_NO_PERMISSION | DB_DIAG_TABLE_MISSING);
    if (keep_error) db_cli_save_error(&wrapper);
  } else if (rc == SQL_NO_DATA) {
    result = 0;
  }
  wrapper.handle_kind = SQL_HANDLE_STMT;
  db_cli_free(&wrapper);
  return result;
}

// Ends the transaction of the whole connection, including work done through other statements on
// it.
int db_odbc_commit(void) { return end_transaction(SQL_COMMIT, "db_odbc_commit"); }

int db_odbc_rollback(void) { return end_transaction(SQL_ROLLBACK, "db_odbc_rollback"); }

int db_stream_release_item(int, int) { return 0; }

}  // extern "C"
