// Stream deletes. Every statement here runs without a commit of its own (the first fetch and
// the deletes-table array inserts included): the caller commits once, or rolls the whole
// delete back.
#include "svrsys/layer/layer_delete.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_stream_write.h"
#include "system/gvb_status.h"

namespace {

// Deletes rows through a stream, either directly from a table or within a state of a
// multiversioned one. For a state, S_stream_delete_state_where reads the matching rows in blocks
// and sorts them into two batches held in DB_MV_DELETE: pairs to remove from the adds table, and
// rows to record in the deletes table. Full batches run during the read;
// S_stream_delete_state_finish must follow to run the remainder and free the statements. Deletes
// by id become an IN list, and long id arrays go through a temporary log file or several chunks.
constexpr int32_t kRegistrationLayer = 4;
// The states a delete reports as its own.
constexpr unsigned kDeleteFamilies = DB_DIAG_COLUMN_MISSING | DB_DIAG_ODBC_SYNTAX | DB_DIAG_SYNTAX |
                                     DB_DIAG_NO_PERMISSION | DB_DIAG_TABLE_MISSING;

// A stream without an instance of its own works on the current one.
DB_INSTANCE* instance_of(DB_STREAM* stream) { return stream->instance ? stream->instance : db_current_instance(); }

// The failure of a prepare or execution on the statement: the diagnostic goes to the stream's
// extended error, the status follows the delete's table of states.
int statement_failure(DB_STREAM* stream, SQLHSTMT* statement, int return_code) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, return_code);
  db_set_stream_xerr(stream, record);
  return db_status_of_diag(&record, kDeleteFamilies, GVB_DBMS_ERROR);
}

// Prepares the text on a new statement in the place: 0, or the failure's status.
int prepare(DB_STREAM* stream, SQLHSTMT* statement, const std::string& text) {
  int status = db_prepare_cursor(stream, statement, text.c_str(), 0);
  if (status == 0) return 0;
  // The status is still the CLI return code here. Without a handle there is no statement to ask
  // for a diagnostic, so the code is passed on as it is; with one, it is translated and the handle
  // freed.
  if (!*statement) return status;  // the allocation failed; the stream holds its error
  status = statement_failure(stream, statement, status);
  db_free_stmt(statement);
  return status;
}

// Executes the prepared statement without a commit: 0 (no row touched included) or the CLI
// return code of the failure, whose diagnostic stays on the statement.
SQLRETURN execute(SQLHSTMT statement) {
  // SQL_NO_DATA is how the CLI reports a DELETE that matched no row, which is success here. No
  // commit may be added: it could close the select cursor that is still being read while batches
  // run.
  SQLRETURN rc = SQLExecute(statement);
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA ? SQL_SUCCESS : rc;
}

// One array insert of the first count rows of the bound parameter arrays, without a commit.
SQLRETURN execute_array(SQLHSTMT statement, int count) {
  // Set before each execution because batch sizes vary. With the size left from a fuller batch,
  // the insert would send stale rows from the end of the arrays again.
  SQLRETURN rc = SQLSetStmtAttr(statement, SQL_ATTR_PARAMSET_SIZE,
                                reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(count)), 0);
  return rc == SQL_SUCCESS ? execute(statement) : rc;
}

std::string where_part(const char* where) {
  const char* rest = db_sql_skip_where(where);
  return rest ? rest : "";
}

// The ready flags are cleared together with the handles, so they cannot claim a statement that is
// gone.
void release_statements(DB_MV_DELETE* work) {
  db_free_stmt(&work->select_statement);
  db_free_stmt(&work->deletes_insert_statement);
  db_free_stmt(&work->adds_delete_statement);
  work->deletes_insert_ready = 0;
  work->adds_delete_ready = 0;
}

// A failure of the read: message, the failing statement's diagnostic, statements released.
int read_failure(DB_STREAM* stream, DB_MV_DELETE* work, const char* where, SQLHSTMT* failing, SQLRETURN rc) {
  std::fprintf(stderr, "ODBC error in S_stream_delete_state_where()\n  table = %s\n  where = %s\n",
               work->business_table, where ? where : "");
  // The diagnostic is taken before either handle is freed, since it belongs to the failing
  // statement. Clearing the insert's ready flag below also keeps the finish step from executing
  // the freed insert with the rows still pending.
  db_set_stream_xerr(stream, db_get_diag_rec(failing, rc));
  db_free_stmt(&work->select_statement);
  db_free_stmt(failing);
  if (failing == &work->deletes_insert_statement) work->deletes_insert_ready = 0;
  return GVB_DBMS_ERROR;
}

// Prepares and binds the deletes-table insert of the pending arrays.
int prepare_deletes_insert(DB_STREAM* stream, DB_MV_DELETE* work, const char* where) {
  char text[400];
  std::snprintf(text, sizeof text, "INSERT INTO %s (%s,%s,%s) VALUES (?,?,?)", work->deletes_table,
                "GVB_DELETES_ROW_ID", "GVB_STATE_ID", "DELETED_AT");
  int status = prepare(stream, &work->deletes_insert_statement, text);
  if (status != 0) {
    db_free_stmt(&work->select_statement);
    return status;
  }
  // The CLI keeps these addresses and reads the arrays at each execution, so the insert is bound
  // once and later batches only refill them. The work record must therefore outlive the statement.
  int32_t* arrays[] = {work->pending_row_ids, work->pending_states, work->pending_deleted_at};
  for (SQLUSMALLINT i = 0; i < 3; ++i) {
    SQLRETURN rc = SQLBindParameter(work->deletes_insert_statement, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                    SQL_C_LONG, SQL_INTEGER, 0, 0, arrays[i], 0, nullptr);
    if (rc != SQL_SUCCESS) return read_failure(stream, work, where, &work->deletes_insert_statement, rc);
  }
  work->deletes_insert_ready = 1;
  return 0;
}

}  // namespace

extern "C" {

// Gives, for ids 4 and 9, "column IN (4,9)": the last comma is overwritten by the closing bracket.
// At least one id is required, because with none there is no comma to replace. The caller frees
// the string with free.
char* db_sql_id_in_list(const char* column, const int32_t* ids, int32_t count) {
  std::string text = std::string(column) + " IN (";
  for (int32_t i = 0; i < count; ++i) text += std::to_string(ids[i]) + ",";
  text.back() = ')';
  return strdup(text.c_str());
}

// Removes the collected pairs with one DELETE. The pair count is left as it is, so the caller has
// to reset it afterwards or the same pairs would be sent again.
int S_delete_from_adds(DB_STREAM* stream, const REGISTRATION* registration, DB_MV_DELETE* work) {
  if (work->pair_count <= 0) return 0;
  std::string text = std::string("DELETE FROM ") + work->adds_table + " WHERE (" + registration->rowid_column +
                     ",GVB_STATE_ID) IN (VALUES ";
  // Pairs (7,12) and (9,12) give "VALUES (7,12),(9,12))". The state is part of the key because the
  // same row id can stand in the adds table once for each state that changed it.
  for (int16_t i = 0; i < work->pair_count; ++i)
    text += "(" + std::to_string(work->pair_row_ids[i]) + "," + std::to_string(work->pair_states[i]) + "),";
  text.back() = ')';
  // The ids stand in the text, so the statement cannot be reused; the one from the previous batch
  // is dropped first.
  db_free_stmt(&work->adds_delete_statement);
  int status = prepare(stream, &work->adds_delete_statement, text);
  if (status != 0) return status;
  work->adds_delete_ready = 1;
  SQLRETURN rc = execute(work->adds_delete_statement);
  if (rc == SQL_SUCCESS) return 0;
  status = statement_failure(stream, &work->adds_delete_statement, rc);
  if (status == GVB_DBMS_ERROR) std::fprintf(stderr, " ODBC  error in S_delete_from_adds()\n");
  return status;
}

// Returns the number of rows read, or an error status. Rows of an incomplete batch are still
// waiting in work at that point, so the delete is not done until S_stream_delete_state_finish has
// run.
int S_stream_delete_state_where(DB_STREAM* stream, const REGISTRATION* registration, const char* where,
                                const DB_STATE_QUERY* state_query, DB_MV_DELETE* work) {
  DB_INSTANCE* instance = instance_of(stream);
  if (!state_query || state_query->table_count < 1 || !state_query->tables) return GVB_INVALID_POINTER;
  // The names and the layer are kept in work behind flags, so further calls with the same record
  // skip the look-ups. Such a record must therefore stay with one registration.
  if (!work->names_made) {
    DB_table_make_name(registration->database_name, registration->owner, registration->table_name,
                       work->business_table);
    db_make_adds_table_name(instance, registration->registration_id, registration->database_name,
                            registration->owner, work->adds_table);
    db_make_deletes_table_name(instance, registration->registration_id, registration->database_name,
                               registration->owner, work->deletes_table);
    work->names_made = 1;
  }
  if (!work->layer_looked_up && (registration->object_flags & kRegistrationLayer)) {
    work->layer = stream->layer;
    if (!work->layer) {
      int status =
          DB_layer_get_info_by_table_name(instance, stream, work->business_table, nullptr, stream->user, &work->layer);
      if (status != 0) return status;
    }
    work->layer_looked_up = 1;
  }
  // The names stand in the text.
  for (const char* name : {static_cast<const char*>(registration->rowid_column), static_cast<const char*>(work->adds_table),
                           static_cast<const char*>(work->deletes_table)})
    if (int status = DB_check_identifier(instance, name); status != 0) return status;
  const bool with_layer = work->layer != nullptr;

  // The sub-select: the caller's first table, its columns with the row id and the state.
  const DB_STATE_QUERY_TABLE& entry = state_query->tables[0];
  // The column list is copied because the row id and state columns are added to it, and the
  // caller's list must not change. A null list starts out empty.
  std::vector<char*> columns(entry.column_names, entry.column_names + (entry.column_names ? entry.column_count : 0));
  auto listed = [&](const char* name) {
    for (char* c : columns)
      if (c && strcasecmp(c, name) == 0) return true;
    return false;
  };
  // Local, writable copies, because the column list holds non-const pointers. They only need to
  // last until the query text has been generated.
  char rowid_name[32], state_name[] = "GVB_STATE_ID";
  std::snprintf(rowid_name, sizeof rowid_name, "%s", registration->rowid_column);
  if (!listed(rowid_name)) columns.push_back(rowid_name);
  columns.push_back(state_name);
  // The query is reduced to its first table, with copies of both records, so the sub-select covers
  // exactly the table being deleted from.
  DB_STATE_QUERY_TABLE table = entry;
  table.column_names = columns.data();
  table.column_count = static_cast<int16_t>(columns.size());
  DB_STATE_QUERY query = *state_query;
  query.tables = &table;
  query.table_count = 1;
  char* sub_select = nullptr;
  int status = db_sql_generate_state_query(instance, &query, work->business_table, stream->user, 0, 0, &sub_select,
                                           nullptr, nullptr);
  if (status != 0 || !sub_select) {
    std::free(sub_select);
    return GVB_SERVER_NO_MEMORY;
  }
  std::string text = std::string("SELECT ") + registration->rowid_column + (with_layer ? ",GV_ROW_ID" : "") +
                     ",GVB_STATE_ID FROM " + sub_select;
  std::free(sub_select);
  std::string condition = where_part(where);
  if (!condition.empty()) text += " WHERE " + condition;
  status = prepare(stream, &work->select_statement, text);
  if (status != 0) return status;

  // These arrays live on this stack frame but are bound to the select statement, so each way out
  // of the function below frees that statement.
  SQLLEN indicators[3][DB_DELETE_ROWSET];
  SQLUSMALLINT number = 1;
  SQLRETURN rc = SQLBindCol(work->select_statement, number++, SQL_C_LONG, work->row_ids, 0, indicators[0]);
  if (rc == SQL_SUCCESS && with_layer)
    rc = SQLBindCol(work->select_statement, number++, SQL_C_LONG, work->feature_ids, 0, indicators[1]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(work->select_statement, number, SQL_C_LONG, work->states, 0, indicators[2]);
  if (rc == SQL_SUCCESS) rc = execute(work->select_statement);
  if (rc != SQL_SUCCESS) return read_failure(stream, work, where, &work->select_statement, rc);

  // The state that the delete takes place in. It decides, row by row, which of the two batches a
  // row joins.
  const int32_t edited_state = static_cast<int32_t>(state_query->source_state_id);
  int32_t total = 0;
  for (;;) {
    int rows = 0;
    status = db_array_fetch(&work->select_statement, DB_DELETE_ROWSET, &rows);
    if (status == DB_END_OF_DATA || (status == 0 && rows == 0)) break;
    if (status != 0) return read_failure(stream, work, where, &work->select_statement, SQL_ERROR);
    total += rows;
    for (int i = 0; i < rows; ++i) {
      // A row written in the edited state itself is removed from the adds table. A row inherited
      // from another state must stay for that state and is only recorded as deleted. With edited
      // state 12, row 7 read with state 12 becomes the pair (7,12), while row 8 with state 5
      // becomes the deletes entry (8,5,12).
      if (work->states[i] == edited_state) {
        work->pair_row_ids[work->pair_count] = work->row_ids[i];
        work->pair_states[work->pair_count] = work->states[i];
        ++work->pair_count;
        // Set although no statement may exist yet: it tells the finish step that pairs were
        // collected.
        work->adds_delete_ready = 1;
        if (work->pair_count == DB_DELETE_PAIRS) {
          status = S_delete_from_adds(stream, registration, work);
          // Reset before the status is tested, so a failed batch is not sent a second time by the
          // finish step.
          work->pair_count = 0;
          if (status != 0) {
            db_free_stmt(&work->select_statement);
            return status;
          }
        }
        continue;
      }
      // The insert is prepared on first need, so a delete that touches only rows of the edited
      // state does without it.
      if (!work->deletes_insert_ready) {
        status = prepare_deletes_insert(stream, work, where);
        if (status != 0) return status;
      }
      work->pending_row_ids[work->pending_count] = work->row_ids[i];
      work->pending_states[work->pending_count] = work->states[i];
      work->pending_deleted_at[work->pending_count] = edited_state;
      ++work->pending_count;
      // Runs when the arrays are full or when a whole fetched block went this way. If 4 of 10
      // fetched rows belong to the edited state, only 6 are pending; they wait for later blocks or
      // for the finish step.
      if (work->pending_count == DB_DELETE_ROWSET || work->pending_count == rows) {
        rc = execute_array(work->deletes_insert_statement, work->pending_count);
        if (rc != SQL_SUCCESS) return read_failure(stream, work, where, &work->deletes_insert_statement, rc);
        work->pending_count = 0;
      }
    }
    // A short block is the last one, which saves a fetch that would only report the end of the
    // data.
    if (rows < DB_DELETE_ROWSET) break;
  }
  db_free_stmt(&work->select_statement);
  return total;
}

// Call this after the read whether or not it succeeded, because it also frees the statements. The
// rest of the deletes entries go in first, then the remaining pairs are removed from the adds
// table.
int S_stream_delete_state_finish(DB_STREAM* stream, const REGISTRATION* registration, DB_MV_DELETE* work) {
  int status = 0;
  bool insert_failed = false;
  if (work->deletes_insert_ready && work->pending_count > 0) {
    SQLRETURN rc = execute_array(work->deletes_insert_statement, work->pending_count);
    if (rc != SQL_SUCCESS) {
      std::fprintf(stderr, "OCI error in S_stream_delete_state_finish()\n");
      DB_CLI_ERROR record = db_get_diag_rec(&work->deletes_insert_statement, rc);
      db_set_instance_xerr(record);
      // An error that the stream already holds is the earlier cause and is kept.
      if (stream->xerr.error_code == 0) db_stream_copy_instance_xerr(stream);
      status = GVB_DBMS_ERROR;
      insert_failed = true;
    }
    work->pending_count = 0;
  }
  // After a failed insert the adds table is left alone, as the caller has to roll the whole delete
  // back anyway.
  if (!insert_failed && work->adds_delete_ready && work->pair_count > 0) {
    status = S_delete_from_adds(stream, registration, work);
    work->pair_count = 0;
  }
  release_statements(work);
  return status;
}

int DB_stream_delete_state_where(DB_STREAM* stream, const REGISTRATION* registration, const char* where,
                                 const DB_STATE_QUERY* state_query) {
  if (!stream || !registration) return GVB_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  // Zeroed memory matters: the counts, the ready flags, the look-up flags and the statement
  // handles must all start out empty.
  auto* work = static_cast<DB_MV_DELETE*>(std::calloc(1, sizeof(DB_MV_DELETE)));
  if (!work) return GVB_SERVER_NO_MEMORY;
  int read = S_stream_delete_state_where(stream, registration, where, state_query, work);
  // The sign separates the two meanings of the read's result: negative is an error, 0 means
  // nothing matched, and 5 means five rows were handled, which is success.
  int result = read < 0 ? read : (read == 0 ? DB_NO_ROWS_DELETED : 0);
  int finish = S_stream_delete_state_finish(stream, registration, work);
  std::free(work);
  // An error of the finish step replaces success or "no rows", but not an error of the read, which
  // came first. The work record is freed only after finish, since the statements are bound to its
  // arrays.
  if (finish != 0 && (result == 0 || result == DB_NO_ROWS_DELETED)) result = finish;
  return result;
}

int DB_stream_delete_state_by_ids(DB_STREAM* stream, const REGISTRATION* registration, const int32_t* ids,
                                  int32_t count, const DB_STATE_QUERY* state_query) {
  if (!stream || !registration || !state_query || (count > 0 && !ids)) return GVB_INVALID_POINTER;
  if (count <= 0) return DB_NO_ROWS_DELETED;
  DB_INSTANCE* instance = instance_of(stream);
  if (count <= DB_ID_LIST_CHUNK) {
    if (int status = DB_check_identifier(instance, registration->rowid_column); status != 0) return status;
    char* where = db_sql_id_in_list(registration->rowid_column, ids, count);
    if (!where) return GVB_SERVER_NO_MEMORY;
    int status = DB_stream_delete_state_where(stream, registration, where, state_query);
    std::free(where);
    return status;
  }
  // A temporary log file keeps the ids instead of a long IN list.
  LOGFILE log;
  // The log file takes the place of the where clause: the query copy points to it, and the delete
  // runs without a condition text.
  int status = S_temporary_id_logfile(instance, registration, ids, count, &log);
  if (status != 0) return status;
  DB_STATE_QUERY query = *state_query;
  query.logfile = &log;
  status = DB_stream_delete_state_where(stream, registration, nullptr, &query);
  // Removed whatever the outcome of the delete. A failure to remove it is reported only if the
  // delete itself had no error.
  int removed = db_hook_log_delete(instance, log.logfile_name);
  if (removed != 0 && (status == 0 || status == DB_NO_ROWS_DELETED)) status = removed;
  return status;
}

int DB_stream_delete_where(DB_STREAM* stream, const char* table, const char* where) {
  if (!stream || !table) return GVB_INVALID_POINTER;
  // The table's name stands in the text owner-qualified and quoted (a bare name is the connecting
  // user's table, whatever the session's search path names first); the where clause is SQL by
  // purpose.
  DbTableName name;
  if (int status = name.parse(instance_of(stream), table); status != 0) return status;
  std::string condition = where_part(where);
  // Without a condition the statement deletes all rows of the table, so a caller that builds its
  // clause must make sure that it is not empty.
  std::string text = "DELETE FROM " + name.sql() + " WHERE " + (condition.empty() ? "1 = 1" : condition);
  // Uses the stream's auxiliary statement slot, freeing what an earlier call left there. The new
  // statement stays in the slot after success.
  SQLHSTMT* slot = &stream->statements[DB_STREAM_AUX_STATEMENT];
  db_free_stmt(slot);
  int status = prepare(stream, slot, text);
  if (status != 0) return status;
  SQLRETURN rc = execute(*slot);
  return rc == SQL_SUCCESS ? 0 : statement_failure(stream, slot, rc);
}

int DB_stream_delete_by_ids(DB_STREAM* stream, const REGISTRATION* registration, const int32_t* ids, int32_t count) {
  if (!stream || !registration || (count > 0 && !ids)) return GVB_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  DB_INSTANCE* instance = instance_of(stream);
  char table[256], column[64] = {0};
  DB_table_make_name(registration->database_name, registration->owner, registration->table_name, table);
  int status = db_hook_registered_table_get_row_query_column(instance, registration, column);
  if (status != 0) return status;
  if ((status = DB_check_identifier(instance, column)) != 0) return status;
  // Each pass deletes one chunk: twice the chunk size plus one id gives three statements, the last
  // with a single id. Ids that match no row are not an error.
  for (int32_t first = 0; first < count; first += DB_ID_LIST_CHUNK) {
    int32_t n = count - first < DB_ID_LIST_CHUNK ? count - first : DB_ID_LIST_CHUNK;
    char* where = db_sql_id_in_list(column, ids + first, n);
    if (!where) return GVB_SERVER_NO_MEMORY;
    status = DB_stream_delete_where(stream, table, where);
    std::free(where);
    // Stops at the first failing chunk. Earlier chunks are already deleted in the open
    // transaction, so the caller has to roll back to undo them.
    if (status != 0) return status;
  }
  return 0;
}

}  // extern "C"
