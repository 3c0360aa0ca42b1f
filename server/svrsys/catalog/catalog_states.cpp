/*
 * Reads, checks and changes the states of the catalogue. Reading goes row by row through a scan
 * kept on the instance, or looks up one state by a condition; both attach the state's lineage,
 * which a separate reader fetches and packs into a malloc'd buffer. Who owns that buffer differs:
 * the scan keeps the one it hands out and frees it later, while a single lookup leaves it to the
 * caller. Changes to states go through stored procedures, and a claim locks the rows directly.
 */
#include "svrsys/catalog/catalog_states.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/catalog/catalog_call.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_statement.h"
#include "system/cfeature.h"
#include "system/gvb_query_records.h"
#include "svrsys/catalog/catalog_status.h"
#include "system/gvs_buffer.h"

namespace {

constexpr int kBlockRows = 100;
constexpr int kDeleteBatch = 200;
constexpr size_t kStateListSize = 2048;
constexpr const char* kSchema = "GVB";
constexpr const char* kStateTag = "StA";

// Column-wise buffers of one scan fetch; index i is the same state in each array. indicators[c]
// goes with bound column c + 1, so indicators[3] tells whether closing_time is null.
struct StateBlock {
  SQLINTEGER state_id[kBlockRows];
  char owner[kBlockRows][33];
  TIMESTAMP_STRUCT creation_time[kBlockRows];
  TIMESTAMP_STRUCT closing_time[kBlockRows];
  SQLINTEGER unread[kBlockRows];
  SQLLEN indicators[5][kBlockRows];
};

// Four bytes are the three letters and the terminator.
void tag_state(STATE* state) { std::memcpy(&state->tag, kStateTag, 4); }

// While a statement on one of the catalogue's state tables runs, a refusal for a lock another
// connection holds names that table (and its holder), unless the request named its own table.
class CatalogSubject {
 public:
  // The previous subject is kept in saved_ and put back by the destructor, so each return path of
  // a function restores it.
  explicit CatalogSubject(const char* table) { db_lock_wait_subject_for_statement(kSchema, table, saved_); }
  // A copy would give the saved subject back a second time.
  CatalogSubject(const CatalogSubject&) = delete;
  ~CatalogSubject() { db_lock_wait_subject_given_back(saved_); }

 private:
  char saved_[160];
};

}  // namespace

// A reusable reader for the lineage of one state after another. Its statement holds the addresses
// of state_id, ids and the indicators, so the object must not move while it is in use; it is
// handled by pointer only.
struct DB_STATE_LINEAGE {
  SQLHSTMT statement = nullptr;
  SQLINTEGER state_id = 0;
  SQLLEN state_indicator = 0;
  SQLINTEGER ids[kBlockRows] = {};
  SQLLEN indicators[kBlockRows] = {};
};

// The instance's state scan.
struct CatalogStateScan {
  // True from a successful open until the next close or failure. Between calls, false also means
  // that reader and block are null, so open_scan can allocate them without losing older ones.
  bool open = false;
  SQLHSTMT statement = nullptr;
  StateBlock* block = nullptr;
  // left counts the rows of the block not yet handed out, index is the next of them, and total
  // sums the rows fetched since the open.
  int left = 0, index = 0, total = 0;
  // Set once the cursor has reported its end, so that no further fetch is tried.
  bool end = false;
  DB_STATE_LINEAGE* reader = nullptr;
  unsigned char* lent = nullptr;  // the lineage handed out with the last row

  void release_block() {
    if (block) GVS_buffer_free(block, sizeof(StateBlock));
    block = nullptr;
  }
  // Gives everything back (the close of type 3, the end and the failures).
  void close() {
    // reader, block and lent become null as they are freed, so a second close, such as the
    // destructor's after an explicit one, does not free them again.
    db_free_stmt(&statement);
    db_state_lineage_close(reader);
    reader = nullptr;
    release_block();
    open = false;
    std::free(lent);
    lent = nullptr;
  }
  ~CatalogStateScan() { close(); }
};

namespace {

// Reads the state's lineage into the record; 0 or the reader's status.
int read_lineage_into(DB_STATE_LINEAGE* reader, STATE* state) {
  unsigned char* buffer = nullptr;
  int length = 0;
  int status = db_state_lineage_read(reader, state->state_id, &buffer, &length);
  // On failure the record's lineage is left alone; the callers set it to null themselves, before
  // or after this call.
  if (status != 0) return status;
  state->lineage = buffer;
  state->lineage_length = length;
  return 0;
}

// The scan's failure path: the statement's detail stored, everything given back, -51.
int scan_failure(CatalogStateScan* scan) {
  // The detail is read from the statement that close frees, so it has to be stored first.
  catalog_store_error(&scan->statement, SQL_ERROR);
  scan->close();
  return GVB_DBMS_ERROR;
}

int bind_block(CatalogStateScan* scan) {
  StateBlock* b = scan->block;
  SQLHSTMT s = scan->statement;
  SQLRETURN rc = SQLBindCol(s, 1, SQL_C_LONG, b->state_id, sizeof(SQLINTEGER), b->indicators[0]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(s, 2, SQL_C_CHAR, b->owner, sizeof b->owner[0], b->indicators[1]);
  if (rc == SQL_SUCCESS)
    rc = SQLBindCol(s, 3, SQL_C_TIMESTAMP, b->creation_time, sizeof(TIMESTAMP_STRUCT), b->indicators[2]);
  if (rc == SQL_SUCCESS)
    rc = SQLBindCol(s, 4, SQL_C_TIMESTAMP, b->closing_time, sizeof(TIMESTAMP_STRUCT), b->indicators[3]);
  // The SELECT names state_id again as its fifth column. It is bound to keep step with the list,
  // but the value is not used.
  if (rc == SQL_SUCCESS) rc = SQLBindCol(s, 5, SQL_C_LONG, b->unread, sizeof(SQLINTEGER), b->indicators[4]);
  return rc;
}

int fetch_block(CatalogStateScan* scan, bool first) {
  // Clearing the whole block, indicators included, keeps values of the previous fetch from showing
  // through.
  std::memset(scan->block, 0, sizeof(StateBlock));
  int fetched = 0;
  int status = first ? db_execute_fetch(&scan->statement, 1, kBlockRows, &fetched)
                     : db_array_fetch(&scan->statement, kBlockRows, &fetched);
  // The end is no error here: left becomes 0 with end set, and DB_state_scan turns that into
  // DB_CATALOG_END.
  if (status == DB_END_OF_DATA) {
    scan->end = true;
    fetched = 0;
  } else if (status != 0) {
    return status;
  }
  scan->left = fetched;
  scan->total += fetched;
  scan->index = 0;
  return 0;
}

int open_scan(CatalogStateScan* scan, const char* condition, STATE* state) {
  // Opening an already open scan keeps its block and lineage reader and replaces only the
  // statement. The lineage lent with the last row is freed, so the caller's pointer to it is no
  // longer valid.
  if (scan->open) {
    db_free_stmt(&scan->statement);
    scan->open = false;
    std::memset(scan->block, 0, sizeof(StateBlock));
    std::free(scan->lent);
    scan->lent = nullptr;
  } else {
    int status = db_state_lineage_open(&scan->reader);
    if (status != 0) return status;
    scan->block = static_cast<StateBlock*>(GVS_buffer_alloc(sizeof(StateBlock)));
    if (!scan->block) {
      // open is still false, so the next open would overwrite this pointer; the reader is
      // therefore given back at once.
      db_state_lineage_close(scan->reader);
      scan->reader = nullptr;
      return DB_CATALOG_NO_MEMORY;
    }
  }
  // The condition goes into the text as it stands and must be valid after WHERE; null selects
  // every state.
  std::string text = std::string("SELECT state_id,owner,creation_time,closing_time,state_id FROM ") + kSchema +
                     ".states " + (condition ? "WHERE" : " ") + " " + (condition ? condition : " ");
  int status = db_prepare_cursor(nullptr, &scan->statement, text.c_str(), 0);
  if (status != 0) {
    scan->close();
    return status;
  }
  if (bind_block(scan) != SQL_SUCCESS) return scan_failure(scan);
  scan->end = false;
  scan->total = 0;
  if (fetch_block(scan, true) != 0) return scan_failure(scan);
  // Set only after the first block is in, so a failure on the way cannot leave a scan that looks
  // usable.
  scan->open = true;
  state->lineage = nullptr;
  return 0;
}

}  // namespace

extern "C" {

int db_state_lineage_open(DB_STATE_LINEAGE** reader) {
  *reader = new (std::nothrow) DB_STATE_LINEAGE{};
  if (!*reader) return DB_CATALOG_NO_MEMORY;
  // Without a statement the caller gets a null reader along with the status and has nothing to
  // close.
  int status = db_open_cursor(nullptr, &(*reader)->statement);
  if (status != 0) {
    delete *reader;
    *reader = nullptr;
  }
  return status;
}

void db_state_lineage_close(DB_STATE_LINEAGE* reader) {
  if (!reader) return;
  db_free_stmt(&reader->statement);
  delete reader;
}

int db_state_lineage_read(DB_STATE_LINEAGE* reader, int state_id, unsigned char** buffer, int* length) {
  *buffer = nullptr;
  *length = 0;
  // The handle serves one state after another, so the old cursor, column bindings and parameters
  // are dropped before the text is prepared again.
  SQLFreeStmt(reader->statement, SQL_CLOSE);
  SQLFreeStmt(reader->statement, SQL_UNBIND);
  SQLFreeStmt(reader->statement, SQL_RESET_PARAMS);
  auto failure = [&] {
    catalog_store_error(&reader->statement, SQL_ERROR);
    std::free(*buffer);
    *buffer = nullptr;
    return GVB_DBMS_ERROR;
  };
  if (db_prepare_stmt(nullptr, &reader->statement,
                      "SELECT lineage_id FROM   gvb.state_lineages WHERE  state_id = ? ORDER BY lineage_id", 0) != 0)
    return failure();
  SQLRETURN rc = SQLBindParameter(reader->statement, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                                  &reader->state_id, 0, &reader->state_indicator);
  if (rc == SQL_SUCCESS)
    rc = SQLBindCol(reader->statement, 1, SQL_C_LONG, reader->ids, sizeof(SQLINTEGER), reader->indicators);
  if (rc != SQL_SUCCESS) return failure();
  // The parameter is bound by address and read at execution, so a value set after the bind is
  // still in time.
  reader->state_id = state_id;
  reader->state_indicator = 0;
  std::vector<int32_t> ids;
  int fetched = 0;
  int status = db_execute_fetch(&reader->statement, 1, kBlockRows, &fetched);
  for (;;) {
    if (status == DB_END_OF_DATA) break;
    if (status != 0) return failure();
    ids.insert(ids.end(), reader->ids, reader->ids + fetched);
    if (fetched < kBlockRows) break;
    status = db_array_fetch(&reader->statement, kBlockRows, &fetched);
  }
  SQLFreeStmt(reader->statement, SQL_CLOSE);
  // A state without a single lineage row is reported as missing.
  if (ids.empty()) return DB_STATE_NOEXIST;
  // The rows come in ascending order, and the last one, the highest id, is left out. Rows 1, 4 and
  // 9 give ancestors = 2, and only 1 and 4 are encoded.
  int32_t ancestors = static_cast<int32_t>(ids.size()) - 1;
  int32_t bytes = GVS_size_varLONG_array(ids.data(), ancestors);
  // The buffer holds the byte count of the encoded ids, then the ids, each as a varLONG, and the
  // allocation covers both parts. length tells the number of ids, not of bytes. The receiver
  // releases the buffer with std::free.
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes + GVS_size_varLONG(bytes))));
  if (!out) return DB_CATALOG_NO_MEMORY;
  unsigned char* at = GVS_encode_varLONG(bytes, out);
  for (int32_t i = 0; i < ancestors; ++i) at = GVS_encode_varLONG(ids[static_cast<size_t>(i)], at);
  *buffer = out;
  *length = ancestors;
  return 0;
}

int DB_state_scan(DB_INSTANCE* instance, int type, const char* condition, STATE* state) {
  const CatalogSubject states("STATES");
  auto* scan = catalog_scan<CatalogStateScan>(instance, kCatalogStateScan);
  if (!scan) return DB_CATALOG_NO_MEMORY;
  if (type == DB_SCAN_CLOSE) {
    scan->close();
    return 0;
  }
  // An open goes on to hand out the first row in the same call. A type that is neither open nor
  // close takes the next row.
  if (type == DB_SCAN_OPEN) {
    int status = open_scan(scan, condition, state);
    if (status != 0) return status;
  }
  if (!scan->open) return DB_CATALOG_NO_SCAN;
  // A block of fewer than 100 rows does not set end, so one more fetch follows it: 150 states come
  // as 100, then 50, then a fetch that reports the end.
  if (scan->left == 0 && !scan->end) {
    if (fetch_block(scan, false) != 0) return scan_failure(scan);
  }
  // Still no row after the fetch means the scan is finished. It closes itself, and a further call
  // without an open gets DB_CATALOG_NO_SCAN.
  if (scan->left == 0) {
    scan->close();
    state->lineage = nullptr;
    return DB_CATALOG_END;
  }
  // The buffer lent with the previous row is freed now.
  std::free(scan->lent);
  scan->lent = nullptr;
  *state = STATE{};
  tag_state(state);
  StateBlock* b = scan->block;
  int i = scan->index;
  state->state_id = b->state_id[i];
  std::snprintf(state->owner, sizeof state->owner, "%s", b->owner[i]);
  state->creation_time = catalog_seconds_of(b->creation_time[i]);
  // A null closing time becomes 0, the value that stands for a state still open.
  state->closing_time = b->indicators[3][i] == SQL_NULL_DATA ? 0 : catalog_seconds_of(b->closing_time[i]);
  ++scan->index;
  --scan->left;
  // The reader runs on a statement of its own, so its query leaves the scan's cursor where it is.
  if (read_lineage_into(scan->reader, state) != 0) {
    // The reader stored the detail; the scan closes.
    scan->close();
    state->lineage = nullptr;
    return GVB_DBMS_ERROR;
  }
  // The scan remembers the buffer in order to free it, so the caller must neither free it nor use
  // it after the next call on this scan.
  scan->lent = state->lineage;
  return 0;
}

// Only the first matching row is read, so the condition may fit many states, as it can for
// DB_state_has_children. On success the caller owns the lineage and frees it; a buffer already in
// the record is overwritten, not freed.
int db_state_get_where(DB_INSTANCE*, const char* condition, STATE* state) {
  const CatalogSubject states("STATES");
  std::string text =
      std::string("SELECT state_id,owner,creation_time,closing_time FROM ") + kSchema + ".states WHERE " + condition;
  DbStatement statement;
  if (int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0); status != 0) {
    // A missing table keeps its own status, while other prepare failures become GVB_DBMS_ERROR
    // with the detail stored.
    if (catalog_prepare_failure(&statement.handle, status) == DB_TABLE_NOEXIST) return DB_TABLE_NOEXIST;
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  SQLINTEGER id = 0;
  char owner[33] = {0};
  TIMESTAMP_STRUCT created{}, closed{};
  SQLLEN indicators[4] = {0};
  SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &id, 0, &indicators[0]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 2, SQL_C_CHAR, owner, sizeof owner, &indicators[1]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 3, SQL_C_TIMESTAMP, &created, sizeof created, &indicators[2]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 4, SQL_C_TIMESTAMP, &closed, sizeof closed, &indicators[3]);
  if (rc != SQL_SUCCESS) {
    catalog_store_error(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  int status = db_execute_fetch(&statement.handle, 1, 1, &fetched);
  if (status == DB_TABLE_NOEXIST) return DB_TABLE_NOEXIST;
  if (status == DB_END_OF_DATA) return DB_STATE_NOEXIST;
  if (status != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  db_free_stmt(&statement.handle);
  state->state_id = id;
  std::snprintf(state->owner, sizeof state->owner, "%s", owner);
  state->creation_time = catalog_seconds_of(created);
  state->closing_time = indicators[3] == SQL_NULL_DATA ? 0 : catalog_seconds_of(closed);
  DB_STATE_LINEAGE* reader = nullptr;
  if (db_state_lineage_open(&reader) != 0) return GVB_DBMS_ERROR;
  state->lineage = nullptr;
  status = read_lineage_into(reader, state);
  db_state_lineage_close(reader);
  // The reader's own status is not passed on. DB_STATE_NOEXIST for a state that has a row but no
  // lineage would make answer_of report a plain no.
  if (status != 0) return GVB_DBMS_ERROR;
  tag_state(state);
  return 0;
}

int DB_state_get_by_id(DB_INSTANCE* instance, int state_id, STATE* state) {
  char condition[48];
  std::snprintf(condition, sizeof condition, "state_id = %d", state_id);
  return db_state_get_where(instance, condition, state);
}

}  // extern "C"

namespace {

// A state found gives 1, and none found gives 0 with status 0. A failure also leaves 0 in the
// answer, so it counts only when the status is 0.
int answer_of(DB_INSTANCE* instance, const char* condition, int* answer) {
  *answer = 0;
  STATE found{};
  int status = db_state_get_where(instance, condition, &found);
  // found starts zeroed, so the pointer is null when the lookup ended early, and free accepts
  // null.
  std::free(found.lineage);
  if (status == 0) *answer = 1;
  return status == DB_STATE_NOEXIST ? 0 : status;
}

}  // namespace

extern "C" {

int DB_state_has_children(DB_INSTANCE* instance, int state_id, int* answer) {
  char condition[48];
  std::snprintf(condition, sizeof condition, "parent_state_id = %d", state_id);
  return answer_of(instance, condition, answer);
}

int DB_state_has_versions(DB_INSTANCE* instance, int state_id, int* answer) {
  char condition[128];
  // The versions are reached through a subquery because db_state_get_where selects from the states
  // table.
  std::snprintf(condition, sizeof condition, "state_id IN (SELECT state_id FROM %s.versions WHERE state_id = %d)",
                kSchema, state_id);
  return answer_of(instance, condition, answer);
}

int DB_state_list_get_modified_mvtables(DB_INSTANCE* instance, const char*, const char* state_list,
                                        Bitmap* registrations) {
  DB_instance_clear_xerr(instance);
  const CatalogSubject modified("MVTABLES_MODIFIED");
  // state_list is put into the text unchanged: ids separated by commas, at least one of them,
  // since an empty IN list is not valid SQL.
  std::string text =
      std::string("SELECT registration_id FROM ") + kSchema + ".mvtables_modified WHERE state_id IN (" + state_list + ")";
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0);
  if (status != 0) return status;
  SQLINTEGER ids[kBlockRows];
  SQLLEN indicators[kBlockRows];
  if (SQLBindCol(statement.handle, 1, SQL_C_LONG, ids, sizeof(SQLINTEGER), indicators) != SQL_SUCCESS) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  status = db_execute_fetch(&statement.handle, 1, kBlockRows, &fetched);
  while (status == 0) {
    // Registration n is bit n - 1: id 1 sets bit 0, and in a map of 64 bits id 64 sets bit 63
    // while id 65 is passed over. Bits are set but not cleared here, so earlier contents of the
    // map remain.
    for (int i = 0; i < fetched; ++i)
      if (ids[i] > 0 && ids[i] <= GVS_Bitmap_MaxBits(registrations)) GVS_Bitmap_Set(registrations, ids[i] - 1, 1);
    if (fetched < kBlockRows) break;
    status = db_array_fetch(&statement.handle, kBlockRows, &fetched);
  }
  if (status != 0 && status != DB_END_OF_DATA) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  return 0;
}

int DB_state_get_modified_mvtables(DB_INSTANCE* instance, const STATE* state, Bitmap* registrations) {
  char list[16];
  std::snprintf(list, sizeof list, "%d", state->state_id);
  return DB_state_list_get_modified_mvtables(instance, nullptr, list, registrations);
}

int DB_state_unflag_modified_mvtables(DB_INSTANCE*, const STATE*) { return 0; }
int DB_state_list_unflag_modified_mvtables(DB_INSTANCE*, const char*, const char*) { return 0; }

int DB_sp_states_def_insert(DB_INSTANCE*, const STATE* state, int* new_state_id) {
  // The parent is the last state of the new state's lineage.
  const std::vector<int32_t> lineage = GVS_lineage_id_vector(state->lineage, state->lineage_length);
  // A lineage of 1, 4 and 9 gives parent 9; an empty one gives parent 0.
  const int32_t parent = lineage.empty() ? 0 : lineage.back();
  const CatalogSubject states("STATES");
  ProcedureCall call("gvb_insert_state", "call %s (?,?,?,?,?,?)");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  int32_t new_id = 0;
  // The arguments are added in the order of the question marks: three inputs, then the new id,
  // then the two message outputs.
  call.in_int(state->state_id);
  call.in_int(parent);
  // A state that already has a closing time is passed as 2, one without as 1.
  call.in_int(state->closing_time != 0 ? 2 : 1);
  call.out_int(&new_id);
  call.message_outputs(false);
  int status = call.execute("Error executing stored procedure gvb.insert_state");
  // Written on success alone, so a failed insert leaves the caller's variable as it was.
  if (status == 0) *new_state_id = new_id;
  return status;
}

int DB_sp_states_def_update(DB_INSTANCE*, const STATE* state) {
  // The closing time only picks the procedure; the time itself is not sent, just the state's id.
  bool closing = state->closing_time != 0;
  const CatalogSubject states("STATES");
  ProcedureCall call(closing ? "gvb_close_state" : "gvb_open_state", "call %s(?,?,?)");
  int status = call.prepare();
  if (status != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return status;
  }
  call.in_int(state->state_id);
  call.message_outputs(false);
  return call.execute(closing ? "Error executing stored procedure gvb.close_state"
                              : "Error executing stored procedure gvb.open_state");
}

int DB_sp_states_def_delete(DB_INSTANCE*, const int* state_ids, int count) {
  // An empty request still commits, as a completed one does.
  if (count <= 0) {
    db_commit();
    return 0;
  }
  const CatalogSubject states("STATES");
  ProcedureCall call("gvb_delete_state", "call %s(?,?,?)");
  // Used when the call itself fails. No batch is committed on its own, so the rollback takes back
  // the earlier ones too.
  auto dbms_failure = [&] {
    db_rollback();
    return GVB_DBMS_ERROR;
  };
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return dbms_failure();
  }
  // Batches of 200 ids, cut earlier when the text would not fit the procedure's VARCHAR(2048)
  // (200 ids of ten digits would not).
  for (int next = 0; next < count;) {
    std::string list;
    // Ten-digit ids meet the text limit first: 186 of them with commas take 186 * 11 - 1 = 2045
    // characters, and one more would need 2056. Five-digit ids reach the count of 200 at 1199
    // characters.
    for (int taken = 0; next < count && taken < kDeleteBatch; ++taken, ++next) {
      std::string id = std::to_string(state_ids[next]);
      // The break skips ++next, so the id that did not fit opens the next batch. The first id of a
      // batch is taken without this test, which makes the outer loop advance each time.
      if (!list.empty() && list.size() + 1 + id.size() > kStateListSize) break;
      if (!list.empty()) list += ',';
      list += id;
    }
    // The call is prepared once and reused, so the arguments of the previous batch are reset
    // before this batch's are bound.
    call.rebind();
    call.in_text(list.c_str(), kStateListSize, false);
    call.message_outputs(false);
    int status = call.execute("Error executing stored procedure gvb.delete_states");
    if (call.cli_failed()) return dbms_failure();
    if (status != 0) return status;
  }
  db_commit();
  return 0;
}

int DB_sp_states_def_trim_lineage(DB_INSTANCE*, int state_id, int low_id, int high_id) {
  // The procedure runs only when the state is the upper end of the range; for another state the
  // answer is 0 and nothing is changed.
  if (state_id != high_id) return 0;
  const CatalogSubject states("STATES");
  ProcedureCall call("gvb_trim_state", "call %s(?,?,?,?)");
  int status = call.prepare();
  if (status != 0) return status;
  call.in_int(low_id);
  call.in_int(high_id);
  call.message_outputs(true);
  return call.execute("Error executing stored procedure gvb.trim_state_lineage");
}

int DB_state_range_delete_ok(DB_INSTANCE*, int start_state_id, int end_state_id) {
  const CatalogSubject states("STATES");
  ProcedureCall call("gvb_range_del_ok", "call %s(?,?,?,?)");
  int status = call.prepare();
  if (status != 0) return status;
  call.in_int(start_state_id);
  call.in_int(end_state_id);
  call.message_outputs(false);
  // The status of the call is the whole answer; there is no separate flag to read.
  return call.execute("Error executing stored procedure gvb.range_delete_ok");
}

int DB_state_hold(DB_INSTANCE*, int state_id) {
  const CatalogSubject states("STATES");
  ProcedureCall call("gvb_state_user_rw", "call %s(?,?,?)");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  call.in_int(state_id);
  call.message_outputs(false);
  return call.execute("Error executing stored procedure gvb.state_user_rw");
}

int DB_state_list_claim(DB_INSTANCE* instance, const int* state_ids, int count) {
  if (count <= 0) return 0;
  // For a user who is not an administrator no lock is taken and 0 comes back, so 0 alone does not
  // show that the rows are held.
  if (!DB_instance_user_is_gvb_admin(instance, db_current_user_name())) return 0;
  db_lock_wait_subject(kSchema, "STATES");  // a writer's hold is on a row of the catalogue's states
  // Ids 3, 5 and 8 become {3,5,8}, a single text parameter that the CAST turns into an array, so
  // the statement text is the same for any number of ids.
  std::string ids = "{";
  for (int i = 0; i < count; ++i) ids += (i ? "," : "") + std::to_string(state_ids[i]);
  ids += "}";
  // NOWAIT makes a row locked elsewhere fail the statement instead of waiting for it. Row locks
  // taken this way last until the transaction ends.
  const std::string text = std::string("SELECT state_id FROM ") + kSchema +
                           ".states WHERE state_id = ANY (CAST(? AS INTEGER ARRAY)) FOR UPDATE NOWAIT";
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) return status;
  SQLLEN length = SQL_NTS;
  SQLRETURN rc = SQLBindParameter(statement.handle, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, ids.size(), 0,
                                  ids.data(), 0, &length);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  // A successful execution is enough for 0; the rows are neither fetched nor counted.
  if (SQL_SUCCEEDED(rc)) return 0;
  const DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, rc);
  db_set_instance_xerr(record);
  // A writer's hold: the lock was not available (the CLI's lock time-out, which ended the
  // transaction, or on a connection that bounds its lock waits undid the statement alone).
  if (record.native_error == -911 || db_lock_wait_ran_out(record.sqlstate)) return DB_STATE_BEING_CHANGED;
  return GVB_DBMS_ERROR;
}

// This function and the two after it touch no state: they write a notice to stderr and return -1.
// The deletes, trims and updates that reach the database are the DB_sp_states_def functions above.
int DB_states_def_delete(void) {
  std::fputs("Obsolete function DB_states_def_delete() called!", stderr);
  return -1;
}

int DB_states_def_trim_lineage(void) {
  std::fputs("Obsolete function DB_states_def_trim_lineage() called!", stderr);
  return -1;
}

int DB_states_def_update(void) {
  std::fputs("Obsolete function DB_states_def_update() called!", stderr);
  return -1;
}

}  // extern "C"
