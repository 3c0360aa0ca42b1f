/*
 * Keeps log files, named sets of row ids, as one row in the owner's log-file table and id rows in
 * the owner's data table, tied by logfile_data_id. DB_log_init starts an instance's LogModule and
 * DB_log_end stops it; opening, reading and changing log files is refused outside that span. An
 * open log file is a numbered Descriptor that buffers ids and writes them in batches. Apart from
 * adding a query's ids and creating the tables, changing calls run inside log_work, which gives a
 * read-only connection a writable window and checks what was changed. The administrator reaches
 * another user's records and descriptors through routines that run as the owner.
 */
#include "svrsys/catalog/catalog_logfiles.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "cli/rewrite/db2_tokens.h"
#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_mv_view.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

// Both the length of a descriptor's id arrays and the largest batch sent in one execution.
constexpr int kBufferSize = 100;
// Compared with the current user exactly, including case.
constexpr const char* kAdministrator = "GVB";

// An open log file: the record at open time, its insert (or read cursor) and removal statement,
// and the id buffer both statements and the cursor are bound over.
struct Descriptor {
  // The handle given to callers. Numbers start at 1, so 0 and negative values name no descriptor.
  int number = 0;
  LOGFILE record{};
  // 0 reads; 1 to 3 write and differ only in what DB_log_open does with an existing or absent log
  // file.
  int mode = 0;
  SQLHSTMT main = nullptr;
  SQLHSTMT removal = nullptr;
  // Says which kind of ids the buffer holds. Additions and removals are not mixed in it: the other
  // kind is flushed before a new kind is buffered.
  bool holds_removals = false;
  // Set once the read cursor is open; DB_log_get_id_list opens it on its first call and goes on
  // from there.
  bool read_started = false;
  // The administrator's descriptor on another user's log file: its ids go through the
  // administrator's routine as that user (no statement of its own on the user's tables).
  bool owners_run = false;
  std::string owner;
  // Statements are bound to the addresses of these arrays, so a Descriptor must not move in
  // memory. The module holds it by unique_ptr and shifts only the pointers.
  SQLINTEGER ids[kBufferSize] = {};
  SQLLEN indicators[kBufferSize] = {};
  int total = 0;
  // How many entries at the front of ids still wait to be sent.
  int buffered = 0;
  // For a reading descriptor, the outcome that ended the read; later calls get it again instead of
  // touching the cursor.
  int status = 0;
  // Frees the statements but does not write the buffer. Whoever removes a descriptor whose ids
  // should be kept must flush it first, as DB_log_close and DB_log_end do.
  ~Descriptor() {
    db_free_stmt(&main);
    db_free_stmt(&removal);
  }
  bool writes() const { return mode != 0; }
};

// The module's state for one instance. Temporary log files carry the connection tag and, in
// their own columns, the server's full process id and its start time (clock ticks after boot,
// from /proc), which decide whether their connection still lives.
struct LogModule {
  bool started = false;
  uint32_t tag = 0;
  int32_t pid = 0;
  int64_t start_ticks = 0;
  // Not reset when the module is stopped and started again, so names made by one instance do not
  // repeat.
  int name_counter = 0;
  // Only grows, so the number of a closed descriptor is not given out again. log_work also uses it
  // to tell which descriptors were opened inside a window.
  int descriptor_counter = 0;
  std::vector<std::unique_ptr<Descriptor>> descriptors;  // newest first
};

// Instances of one process (direct connections) take different tags.
std::atomic<int> g_instance_serial{0};

// May be null; the callers test for it.
LogModule* module_of(DB_INSTANCE* instance) { return catalog_scan<LogModule>(instance, kCatalogLogFiles); }

// Start time of a process in clock ticks after boot, -1 when it does not exist.
int64_t process_start_ticks(int32_t pid) {
  // Rows of persistent log files store pid 0, which names no process here.
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name in field 2 may itself contain spaces and parentheses, so the search takes the
  // last closing one; counting fields from the start of the line could go astray.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command: state is field 3, start time field 22.
  const char* p = line.c_str() + close + 2;
  // Steps over 19 spaces, from field 3 to field 22, and gives -1 when the line ends before that.
  for (int field = 3; field < 22 && *p; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return -1;
    ++p;
  }
  return std::strtoll(p, nullptr, 10);
}

std::string current_user() {
  char user[160] = {0};
  db_get_current_user(user);
  return user;
}

bool may_change(const std::string& owner) {
  std::string user = current_user();
  return user == owner || user == kAdministrator;
}

// The administrator's work on another user's log files: every statement on them is one of the
// fixed statements of the administrator's routines (gvbcli.*_as_owner), run as their owner, since
// the administrator holds no right on the user's schema.
bool owners_run(const std::string& owner) { return owner != kAdministrator && current_user() == kAdministrator; }

// A refused right is the log files' refusal (-44), never a plain DBMS failure.
int refused_as_log(int status) {
  // The stored DBMS code counts only beside GVB_DBMS_ERROR, so an older error cannot turn another
  // status into a refusal. Call this before anything else overwrites the instance's error. Other
  // statuses, 0 among them, pass through.
  const DB_XERR* xerr = db_instance_xerr();
  if (status == DB_NO_PERMISSIONS || (status == GVB_DBMS_ERROR && xerr->dbms_code == -551)) return DB_LOGFILES_NOT_SET_UP;
  return status;
}

// An empty database part leaves the database out of the table names built from it.
struct LogName {
  std::string database, owner, name;
};

// A byte from 0x80 belongs to a character beyond ASCII, which the database reads as one of a name.
bool identifier_char(char c) {
  // isalnum is undefined for negative values, which a plain char from 0x80 may have, hence the
  // cast.
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// Splits [DATABASE.]OWNER.NAME after replacing the last occurrence of the first separator that
// occurs by a dot. Characters outside the identifier set are refused.
int split_name(const char* text, LogName* out) {
  if (!text || !*text) return GVB_INVALID_PARAM_VALUE;
  std::string name = text;
  // 225 characters is also the longest name that DB_log_make_name can write with its terminator.
  if (name.size() > 225) return GVB_INVALID_PARAM_VALUE;
  // The list decides which separator is taken, not the position in the text, and one occurrence is
  // replaced. JOE|ROADS becomes JOE.ROADS; A,B,C becomes A,B.C and is refused below for the
  // remaining comma.
  for (char separator : {'\\', '|', ',', ';', '!', ' '}) {
    size_t at = name.rfind(separator);
    if (at != std::string::npos) {
      name[at] = '.';
      break;
    }
  }
  int dots = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') {
      // Refuses a dot at either end and two dots in a row, so no part of the name is empty.
      if (i == 0 || i + 1 == name.size() || name[i + 1] == '.') return GVB_INVALID_PARAM_VALUE;
      ++dots;
    } else if (!identifier_char(name[i])) {
      return GVB_INVALID_PARAM_VALUE;
    }
  }
  if (dots > 2) return GVB_INVALID_PARAM_VALUE;
  char database[160] = {0}, owner[160] = {0}, table[160] = {0};
  std::string user = current_user();
  db_parse_table_name(db_current_instance(), name.c_str(), user.c_str(), database, owner, table);
  // 64 is the width of the logfile_name column made by DB_log_system_tables_create. *out is
  // written only after this last check, so a refused name leaves it as it was.
  if (!*owner || !*table || std::strlen(table) > 64) return GVB_INVALID_PARAM_VALUE;
  out->database = database;
  out->owner = owner;
  out->name = table;
  return 0;
}

// The owners whose log-file tables the open writable window names (none outside a window): what
// the window may change, by their tables' oids.
std::vector<std::string>* window_owners = nullptr;

// Does nothing outside a window. Inside one, an owner must be named here before the end, or the
// window's check treats changes of that owner's tables as foreign. Building a table name does this
// by itself; the routines that run as the owner contain no table name, so their callers do it by
// hand.
void name_in_window(const std::string& owner) {
  if (window_owners && std::find(window_owners->begin(), window_owners->end(), owner) == window_owners->end())
    window_owners->push_back(owner);
}

// A constraint named after its owner, as a quoted identifier in lower case (the name the
// unquoted form always gave): the login's name is never read as SQL.
std::string constraint_name(const std::string& owner, const char* suffix) {
  return gvbcli::quoted_name(owner + suffix);
}

// Building the name also names the owner in the open window, even when the statement only reads.
std::string logfiles_table(const std::string& owner, const std::string& database = "") {
  name_in_window(owner);
  char out[300];
  db_make_logfiles_table_name(database.empty() ? nullptr : database.c_str(), owner.c_str(), out);
  return out;
}
std::string data_table(const std::string& owner, const std::string& database = "") {
  name_in_window(owner);
  char out[300];
  db_make_logfile_data_table_name(database.empty() ? nullptr : database.c_str(), owner.c_str(), out);
  return out;
}

using Param = std::variant<int32_t, int64_t, std::string>;

// The statement with its markers replaced by the integers, for the set statements whose
// selected data id the DBMS cannot type as a parameter.
std::string with_values(const std::string& text, const std::vector<int32_t>& values) {
  // Takes the values in marker order: "SELECT ?, x WHERE id = ?" with 31 and 12 gives "SELECT 31,
  // x WHERE id = 12". The text must hold no question mark besides its markers. Integers need no
  // quoting, which is why this takes nothing else.
  std::string out;
  size_t next = 0;
  for (char c : text) {
    if (c == '?' && next < values.size())
      out += std::to_string(values[next++]);
    else
      out += c;
  }
  return out;
}

// Binds the values as input parameters; they must outlive the execution.
SQLRETURN bind_params(SQLHSTMT statement, std::vector<Param>& params, std::vector<SQLLEN>& indicators) {
  // Sized before the loop, because the driver receives the addresses of the elements and later
  // growth would move them.
  indicators.assign(params.size(), 0);
  SQLRETURN rc = SQL_SUCCESS;
  for (size_t i = 0; i < params.size() && rc == SQL_SUCCESS; ++i) {
    auto n = static_cast<SQLUSMALLINT>(i + 1);
    // The pointer leads into the caller's vector, so that vector must not change until the
    // statement has run.
    if (auto* v = std::get_if<int32_t>(&params[i])) {
      rc = SQLBindParameter(statement, n, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, v, 0, &indicators[i]);
    } else if (auto* w = std::get_if<int64_t>(&params[i])) {
      rc = SQLBindParameter(statement, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, w, 0, &indicators[i]);
    } else {
      auto& s = std::get<std::string>(params[i]);
      indicators[i] = SQL_NTS;
      rc = SQLBindParameter(statement, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, std::max<SQLULEN>(256, s.size()), 0,
                            s.data(), 0, &indicators[i]);
    }
  }
  return rc;
}

// Runs a changing statement without a commit of its own: 0, -43 when it touched no row, -44 for
// a refused right, else the mapped failure with the DBMS detail stored.
int run(const std::string& text, std::vector<Param> params = {}) {
  DbStatement statement;
  // A failed prepare becomes SQL_ERROR, so it skips the binds and the execution and shares the
  // error mapping with them.
  SQLRETURN rc = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) == 0 ? SQL_SUCCESS : SQL_ERROR;
  std::vector<SQLLEN> indicators;
  if (rc == SQL_SUCCESS) rc = bind_params(statement.handle, params, indicators);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  // An UPDATE or DELETE that matches no row may answer SQL_NO_DATA on execution; a driver that
  // answers success instead is caught by the row count below. Callers for whom no row is fine turn
  // -43 into 0.
  if (rc == SQL_NO_DATA) return DB_LOG_NOT_FOUND;
  if (!SQL_SUCCEEDED(rc)) {
    // A refused prepare (a schema closed to the caller) is answered as a refused execution.
    DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, rc);
    db_set_instance_xerr(record);
    int mapped = db_ddl_failure_status(&record, text.c_str());
    if (mapped == DB_NO_PERMISSIONS) return DB_LOGFILES_NOT_SET_UP;
    if (mapped == DB_NO_DATA) return DB_LOG_NOT_FOUND;
    return mapped < 0 ? mapped : GVB_DBMS_ERROR;
  }
  // Starts at -1 so that a count the driver does not deliver is not mistaken for zero rows.
  SQLLEN rows = -1;
  SQLRowCount(statement.handle, &rows);
  return rows == 0 ? DB_LOG_NOT_FOUND : 0;
}

// The first column of a query's first row as text (NULL: empty), in *found whether there was a
// row; 0, or the failure with its record (-37 for a missing table, else -51).
int query_first(const std::string& text, std::vector<Param> params, std::string* value, bool* found) {
  *found = false;
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0);
  if (status != 0) return catalog_prepare_failure(&statement.handle, status);
  // Wide enough for long aggregated lists such as the one kRowsWritten selects.
  std::vector<char> column(65536);
  SQLLEN indicator = 0;
  std::vector<SQLLEN> indicators;
  SQLRETURN rc = bind_params(statement.handle, params, indicators);
  if (rc == SQL_SUCCESS)
    rc = SQLBindCol(statement.handle, 1, SQL_C_CHAR, column.data(), static_cast<SQLLEN>(column.size()), &indicator);
  if (rc != SQL_SUCCESS) {
    catalog_store_error(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  status = db_execute_fetch(&statement.handle, 1, 1, &fetched);
  // No row is an answer and not a failure: the status is 0, the value is empty and *found stays
  // false.
  if (status == DB_END_OF_DATA) {
    value->clear();
    return 0;
  }
  if (status != 0) {
    // Stores the statement's error only when none is recorded yet, so a more exact one is kept.
    if (db_instance_xerr()->error_code == 0) catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  *found = true;
  value->assign(indicator == SQL_NULL_DATA ? "" : column.data());
  return 0;
}

// One text from a query (none: empty).
int query_text(const std::string& text, std::vector<Param> params, std::string* value) {
  // Drops the found flag, so no row, NULL and an empty text look the same to the caller.
  bool found = false;
  return query_first(text, std::move(params), value, &found);
}

// One integer (64-bit) from a query (NULL: 0); this commits. -43 without a row.
int query_value(const std::string& text, std::vector<Param> params, int64_t* value) {
  std::string first;
  bool found = false;
  if (int status = query_first(text, std::move(params), &first, &found); status != 0) return status;
  // draw_id and change_as_owner, which expect a row, turn this into a DBMS error; count_data reads
  // it as zero.
  if (!found) return DB_LOG_NOT_FOUND;
  *value = first.empty() ? 0 : std::strtoll(first.c_str(), nullptr, 10);
  return 0;
}

// The administrator's changes of another user's log files (gvbcli.change_logfile_as_owner).
enum OwnersChange { kCreateAsOwner = 1, kDeleteAsOwner, kAlterAsOwner, kEmptyAsOwner, kAppendAsOwner, kRemoveAsOwner,
                    // The values run from 1 to 7 in this order and go to the routine as its first
                    // argument, so reordering them would ask it for another change.
                    kCountAsOwner };

// Writes an array literal for the DBMS: ids 3 and 8 give {3,8}, and no ids give {}.
std::string array_text(const int32_t* ids, int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}";
}

// One change of another user's log files through the administrator's routine, as their owner:
// 0 with its answer (the new id, the rows changed, the count), the refusal (-44), or -51.
int change_as_owner(OwnersChange form, const std::string& owner, const std::string& name,
                    const std::vector<int64_t>& arguments, const std::string& ids, int64_t* answer) {
  // The statement holds no table name that would do this, so the owner is named by hand.
  name_in_window(owner);
  // What the numbers mean depends on the form: flags, registration, tag, pid and start time for a
  // creation; log-file id and flags for an alteration; the log-file id for emptying; the data id
  // for appending, removing and counting; none for a deletion.
  std::string values = "{";
  for (size_t i = 0; i < arguments.size(); ++i) values += (i ? "," : "") + std::to_string(arguments[i]);
  values += "}";
  int status = query_value(
      "SELECT gvbcli.change_logfile_as_owner(?, ?, NULLIF(CAST(? AS VARCHAR(64)), ''), CAST(CAST(? AS VARCHAR(400)) "
      "AS BIGINT ARRAY), CAST(CAST(? AS VARCHAR(32000)) AS INTEGER ARRAY))",
      {static_cast<int32_t>(form), owner, name, values, ids.empty() ? std::string("{}") : ids}, answer);
  // The routine's select should give a row, so its absence is a failure here and must not be read
  // as a missing log file.
  if (status == DB_LOG_NOT_FOUND) status = GVB_DBMS_ERROR;
  return refused_as_log(status);
}

// What a writable window's transaction may have changed: the log-file tables alone (their
// indexes and identity sequences with them), and for a grant or revoke the system catalogue too,
// which only those statements change (they fire no user's trigger).
enum class LogWindow { tables_only, with_grants };

// Rows written per relation, as "relid:rows,...": the session's statistics count every row a
// transaction writes (a definition is rows of the system catalogue), together with those of
// earlier transactions not yet reported, so a window compares what it finds at its end with
// what it found at its start.
constexpr const char* kRowsWritten =
    "SELECT string_agg(relid || ':' || (n_tup_ins + n_tup_upd + n_tup_del), ',') FROM pg_stat_xact_all_tables "
    "WHERE n_tup_ins + n_tup_upd + n_tup_del > 0";

// The first relation outside what the window may change that its transaction changed, by name:
// one with more rows written than at the window's start, or one it holds a writer's lock on
// (every change of a relation, a row or a sequence's value, takes one until the transaction
// ends). What it may change: the log-file tables of the owners it named, by their oids (a table
// of that name in another schema is another table), with their indexes, toast and identity
// sequences. Temporary relations are the session's own. Empty when there is none.
int foreign_write(bool catalog_allowed, const std::string& rows_before, const std::vector<std::string>& owners,
                  std::string* relation) {
  // Joined with commas into one parameter, which the statement splits again.
  std::string schemas;
  for (const std::string& owner : owners) schemas += (schemas.empty() ? "" : ",") + owner;
  const std::string allowed =
      "(SELECT a.oid FROM pg_class a JOIN pg_namespace n ON n.oid = a.relnamespace WHERE n.nspname = "
      "ANY(string_to_array(lower(CAST(? AS VARCHAR(4000)) COLLATE ucs_basic), ',')) AND a.relname IN ('gvb_logfiles', "
      "'gvb_logfile_data'))";
  // Unites two sources: the writer's locks this session holds, with database 0 for relations
  // shared by the whole cluster, and the tables whose counters rose since the window began. With
  // "16400:3" noted at the start and 5 rows written now, 5 > 3 reports relation 16400; a table not
  // noted counts from 0. A relation without a pg_class row is reported too.
  std::string text =
      "SELECT CAST(CAST(t.relid AS regclass) AS text) FROM (SELECT l.relation AS relid FROM pg_locks l "
      "WHERE l.pid = pg_backend_pid() AND l.locktype = 'relation' AND l.mode IN ('RowExclusiveLock', "
      "'ShareUpdateExclusiveLock', 'ShareLock', 'ShareRowExclusiveLock', 'ExclusiveLock', 'AccessExclusiveLock') "
      "AND l.database IN (0, (SELECT oid FROM pg_database WHERE datname = current_database())) UNION "
      "SELECT s.relid FROM pg_stat_xact_all_tables s LEFT JOIN (SELECT CAST(split_part(b, ':', 1) AS oid) AS relid, "
      "CAST(split_part(b, ':', 2) AS bigint) AS n FROM string_to_table(?, ',') b WHERE b <> '') was "
      "ON was.relid = s.relid WHERE s.n_tup_ins + s.n_tup_upd + s.n_tup_del > COALESCE(was.n, 0)) t "
      "LEFT JOIN pg_class c ON c.oid = t.relid "
      "WHERE (c.oid IS NULL OR (c.relpersistence <> 't' AND c.oid NOT IN " + allowed +
      " AND NOT EXISTS (SELECT 1 FROM pg_index i WHERE i.indexrelid = c.oid AND i.indrelid IN " + allowed +
      ") AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid AND "
      "d.refclassid = 'pg_class'::regclass AND d.deptype IN ('a', 'i') AND d.refobjid IN " + allowed + ")";
  if (catalog_allowed) text += " AND c.relnamespace <> 'pg_catalog'::regnamespace";
  // One name is enough for the message, and the order makes the choice repeatable.
  text += ")) ORDER BY 1 LIMIT 1";
  // The earlier counts fill the first marker; the owners' list follows three times, because the
  // subselect of permitted tables stands three times in the text.
  return query_text(text, {rows_before, schemas, schemas, schemas}, relation);
}

// The window's check: deferred triggers run now, then any change outside what the window may
// change refuses the whole call as the database refuses a write in a read-only transaction.
int window_check(LogWindow may_change, const std::string& rows_before, const std::vector<std::string>& owners) {
  // Deferred triggers would otherwise run at commit, after the check, and what they write would go
  // unseen. A positive status refuses the window as well.
  if (int status = db_execute_ddlsql("SET CONSTRAINTS ALL IMMEDIATE", 1, DB_DDL_LEAVE_OPEN); status != 0)
    return status < 0 ? status : GVB_DBMS_ERROR;
  std::string relation;
  if (int status = foreign_write(may_change == LogWindow::with_grants, rows_before, owners, &relation); status != 0)
    return status;
  if (relation.empty()) return 0;
  DB_XERR* xerr = db_instance_xerr();
  *xerr = DB_XERR{};
  xerr->error_code = GVB_DBMS_ERROR;
  xerr->dbms_code = -817;
  std::snprintf(xerr->message, sizeof xerr->message,
                "the log files of a read-only connection may change only the log-file tables, not %s",
                relation.c_str());
  // PostgreSQL's own SQLSTATE for a write in a read-only transaction.
  std::snprintf(xerr->second_text, sizeof xerr->second_text, "25006");
  return GVB_DBMS_ERROR;
}

// A read-only connection may create, change and delete its log files, the user's own working
// data: a call's work runs in a writable window of its own, of the module's own statements alone
// (a caller's text, as in adding a query's ids, stays read-only), whose one transaction commits
// only when it changed nothing but the log-file tables (a user's trigger or rule on them that
// writes elsewhere refuses the whole call, and the descriptors it opened go); the connection is
// read-only again when it ends.
template <class Work>
int log_work(DB_INSTANCE* instance, Work&& work, LogWindow may_change = LogWindow::tables_only) {
  // On 0 the work runs directly, with no check of what it changed and nothing to end afterwards.
  if (db_writable_begin() == 0) return work();
  LogModule* module = module_of(instance ? instance : db_current_instance());
  // The highest number given out so far; whatever this window opens gets a larger one.
  const int last_descriptor = module ? module->descriptor_counter : 0;
  std::vector<std::string> owners;
  std::vector<std::string>* outer = window_owners;
  window_owners = &owners;
  // The window runs no user's code (gvbcli.log_window), so nothing of it writes elsewhere or
  // sends a notification; its changes are then looked over.
  std::string rows_before, marked;
  // Comes before the work, because it keeps users' code from running during the window; a failure
  // here means that the work is not started.
  int refused = query_text("SELECT CAST(gvbcli.log_window() AS VARCHAR(5))", {}, &marked);
  // The baseline must be read before the work. The session's counters may still include rows of
  // earlier transactions, and these would otherwise look like changes of this window.
  if (refused == 0) refused = query_text(kRowsWritten, {}, &rows_before);
  const int status = refused == 0 ? work() : refused;
  // Runs even when the work failed, since a failed call may have written something before it
  // stopped.
  if (refused == 0) refused = window_check(may_change, rows_before, owners);
  // Put back before the window ends, so that a window around this one goes on collecting its own
  // owners.
  window_owners = outer;
  // Receives the verdict and answers with the final one, so a failure while ending the window also
  // takes the refusal path below.
  refused = db_writable_end(refused);
  // The work's own status, which may be an error or a positive count, is handed on here; it does
  // not refuse the window by itself.
  if (refused == 0) return status;
  if (module)
    std::erase_if(module->descriptors, [&](const auto& d) { return d->number > last_descriptor; });
  return refused;
}

// A new id for the owner's log files, straight from the identity sequence in one statement.
int draw_id(const std::string& owner, int32_t* id) {
  // Log files and replacement data sets draw from the same sequence, and a new log file uses its
  // number for both ids, so a fresh data id does not meet one already drawn. Numbers drawn for
  // work that then fails simply leave gaps.
  int64_t value = 0;
  int status = query_value("SELECT nextval(pg_get_serial_sequence(?, 'logfile_id'))", {logfiles_table(owner)}, &value);
  if (status == DB_LOG_NOT_FOUND) status = GVB_DBMS_ERROR;
  status = refused_as_log(status);
  if (status == 0) *id = static_cast<int32_t>(value);
  return status;
}

Descriptor* find_descriptor(LogModule* module, int number) {
  if (number <= 0) return nullptr;
  for (auto& d : module->descriptors)
    if (d->number == number) return d.get();
  return nullptr;
}

// Splits the stored name again, so both sides have the same form; the database part is not
// compared.
bool same_log(const LOGFILE& record, const LogName& name) {
  LogName stored;
  return split_name(record.logfile_name, &stored) == 0 && stored.owner == name.owner && stored.name == name.name;
}

Descriptor* descriptor_on(LogModule* module, const LogName& name) {
  for (auto& d : module->descriptors)
    if (same_log(d->record, name)) return d.get();
  return nullptr;
}

// Sets how many elements of the bound arrays the next execution takes.
int set_paramset(SQLHSTMT statement, int count) {
  return SQLSetStmtAttr(statement, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(count)),
                        0) == SQL_SUCCESS
             ? 0
             : GVB_DBMS_ERROR;
}

int flush_statement(Descriptor* d, SQLHSTMT* statement) {
  if (d->buffered == 0) return 0;
  name_in_window(d->owner);  // the statement was made in an earlier window
  // The routine gets the ids as one array text. The buffer is marked empty only after it
  // succeeded.
  if (d->owners_run) {
    int64_t rows = 0;
    const int status = change_as_owner(d->holds_removals ? kRemoveAsOwner : kAppendAsOwner, d->owner, "",
                                       {d->record.logfile_data_id}, array_text(d->ids, d->buffered), &rows);
    d->status = status;
    if (status != 0) return status;
    d->buffered = 0;
    d->holds_removals = false;
    return 0;
  }
  // With 37 ids buffered, the single marker is bound to an array and one execution runs for its
  // first 37 elements.
  int status = set_paramset(*statement, d->buffered);
  if (status == 0) status = db_execute_stmt(statement, d->buffered, DB_MODE_ARRAY);
  // Reset whatever the outcome, before the status is looked at.
  set_paramset(*statement, 1);
  if (status != 0) {
    // The detail has to be read from the statement before the statement is freed.
    if (db_instance_xerr()->error_code == 0) catalog_store_error(statement, SQL_ERROR);
    db_free_stmt(statement);
    d->status = GVB_DBMS_ERROR;
    return GVB_DBMS_ERROR;
  }
  d->buffered = 0;
  d->holds_removals = false;
  d->status = 0;
  return 0;
}

int flush_additions(Descriptor* d) {
  if (!d->writes()) return DB_LOGFILES_NOT_SET_UP;
  if (!d->main && !d->owners_run) return DB_LOG_NOT_OPEN;
  // The buffer holds removals, which are not this function's to send; flush_removals takes them.
  if (d->holds_removals) return 0;
  return flush_statement(d, &d->main);
}

int flush_removals(Descriptor* d) {
  if (!d->holds_removals) return 0;
  if (!d->removal && !d->owners_run) return DB_LOG_NOT_OPEN;
  return flush_statement(d, &d->removal);
}

// The buffer holds a single kind of ids, so at most one of the two calls sends something.
int flush(Descriptor* d) {
  int status = flush_additions(d);
  return status != 0 ? status : flush_removals(d);
}

// Prepares an id statement bound over the descriptor's buffer.
int prepare_id_statement(Descriptor* d, SQLHSTMT* statement, const std::string& text) {
  int status = db_prepare_cursor(nullptr, statement, text.c_str(), 0);
  // The text has one marker, for the row id; the data id is written into it, so the statement
  // serves one data set. The indicators keep their initial 0, which marks an integer as present
  // and not NULL.
  if (status == 0 &&
      SQLBindParameter(*statement, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, d->ids, 0, d->indicators) !=
          SQL_SUCCESS) {
    catalog_store_error(statement, SQL_ERROR);
    status = GVB_DBMS_ERROR;
  }
  if (status != 0) {
    db_free_stmt(statement);
    return GVB_DBMS_ERROR;
  }
  return 0;
}

// The layer id and spatial column of a layer log file from its table's layer description.
int layer_of(LOGFILE* record) {
  const char* table = record->target_table;
  char qualified[200];
  // Once the registration is known, its owner and table make the name exact; otherwise the
  // caller's target table is used as given.
  if (record->registration.table_name[0]) {
    std::snprintf(qualified, sizeof qualified, "%s.%s", record->registration.owner, record->registration.table_name);
    table = qualified;
  }
  LAYER* layer = nullptr;
  int status = DB_layer_get_info_by_table_name(db_current_instance(), nullptr, table, "", current_user().c_str(), &layer);
  if (status != 0) return status;
  if (!layer || layer->layer_id == 0) return DB_TABLE_NOEXIST;
  // For a layer log file, target_registration_id holds the layer's id, while the table's
  // registration stays in logfile_registration_id.
  record->target_registration_id = layer->layer_id;
  std::snprintf(record->target_column, sizeof record->target_column, "%s", layer->spatial_column);
  return 0;
}

void complete_target(LOGFILE* record) {
  DB_INSTANCE* instance = db_current_instance();
  if (!instance) return;
  const DB_INSTANCE_CONFIG& config = instance->config;
  // When this look-up fails on a record just read, target_table stays empty and the layer look-up
  // below is skipped as well.
  if (record->logfile_registration_id != 0 && config.registration_by_id_fn &&
      config.registration_by_id_fn(config.user_context, record->logfile_registration_id, &record->registration) == 0)
    std::snprintf(record->target_table, sizeof record->target_table, "%s.%s", record->registration.owner,
                  record->registration.table_name);
  // A failed look-up leaves the layer fields empty and does not fail the read.
  if ((record->flags & DB_LOG_TARGET_LAYER) && record->target_table[0]) {
    // The read itself succeeded, so an error left by the layer look-up must not remain on the
    // instance.
    DB_XERR saved = *db_instance_xerr();
    layer_of(record);
    *db_instance_xerr() = saved;
  }
}

// Records of the owner's log files, all of them or those of a name (not empty) or a registration
// (not 0), in key order; the administrator reads another user's through its routine, as the
// owner. A refused right is -44.
int read_records(const std::string& owner, const std::string& name, int32_t registration, std::vector<LOGFILE>* out) {
  std::string text;
  std::vector<Param> params;
  // Both texts select the same six columns in the same order, because the binding below serves
  // either. The routine takes an empty name or a registration of 0 as no filter.
  if (owners_run(owner)) {
    name_in_window(owner);
    text = "SELECT logfile_name, logfile_id, logfile_data_id, registration_id, flags, session_tag FROM "
           "gvbcli.logfiles_as_owner(?, NULLIF(CAST(? AS VARCHAR(64)), ''), NULLIF(?, 0))";
    params = {owner, name, registration};
  } else {
    text = "SELECT   logfile_name,  logfile_id,  logfile_data_id,  registration_id,  flags,  session_tag  FROM " +
           logfiles_table(owner);
    // A name wins over a registration when both are given.
    if (!name.empty()) {
      text += " WHERE logfile_name = ?";
      params = {name};
    } else if (registration != 0) {
      text += " WHERE (registration_id = ?)";
      params = {registration};
    }
    text += " ORDER BY logfile_id";
  }
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0);
  if (status != 0) {
    // Stored before the mapping, since refused_as_log judges by the instance's DBMS code.
    DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, SQL_ERROR);
    db_set_instance_xerr(record);
    return refused_as_log(catalog_prepare_failure(&statement.handle, status));
  }
  char name_column[65] = {0};
  SQLINTEGER values[5] = {};
  SQLLEN indicators[6] = {};
  std::vector<SQLLEN> param_indicators;
  SQLRETURN rc = bind_params(statement.handle, params, param_indicators);
  if (rc == SQL_SUCCESS)
    rc = SQLBindCol(statement.handle, 1, SQL_C_CHAR, name_column, sizeof name_column, &indicators[0]);
  for (int i = 0; i < 5 && rc == SQL_SUCCESS; ++i)
    rc = SQLBindCol(statement.handle, static_cast<SQLUSMALLINT>(i + 2), SQL_C_LONG, &values[i], 0, &indicators[i + 1]);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  while (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    rc = SQLFetch(statement.handle);
    if (rc == SQL_NO_DATA) return 0;
    if (!SQL_SUCCEEDED(rc)) break;
    LOGFILE record{};
    // The column holds the bare name; the record carries OWNER.NAME, the form that split_name
    // takes apart again.
    std::snprintf(record.logfile_name, sizeof record.logfile_name, "%s.%s", owner.c_str(), name_column);
    record.logfile_id = values[0];
    record.logfile_data_id = values[1];
    record.logfile_registration_id = values[2];
    record.flags = values[3];
    // The column is a signed INTEGER. The largest tag DB_log_init can form is 99999999, so the
    // conversion both ways keeps the value.
    record.session_tag = static_cast<uint32_t>(values[4]);
    complete_target(&record);
    out->push_back(record);
  }
  catalog_store_error(&statement.handle, rc);
  return refused_as_log(GVB_DBMS_ERROR);
}

int get_by_name(const LogName& name, LOGFILE* record) {
  std::vector<LOGFILE> found;
  int status = read_records(name.owner, name.name, 0, &found);
  if (status != 0) return status;
  // Log-file names are unique within an owner's table, so the first record is the one asked for.
  if (found.empty()) return DB_LOG_NOT_FOUND;
  *record = found.front();
  return 0;
}

LogModule* started_module(DB_INSTANCE* instance) {
  // Entry points come through here, so an error they report was stored during the call itself and
  // not by an earlier one.
  db_clear_instance_xerr();
  LogModule* module = module_of(instance);
  return module && module->started ? module : nullptr;
}

// Creates the log file the record describes in the tables of its name's owner.
int create(LogModule* module, LOGFILE* record) {
  // Everything about the target is settled before an id is drawn or a row written, so a refused
  // record leaves nothing in the tables. The record's own name and ids are set only after success.
  if (!record) return GVB_INVALID_PARAM_VALUE;
  LogName name;
  if (split_name(record->logfile_name, &name) != 0) return GVB_INVALID_PARAM_VALUE;
  if (!may_change(name.owner)) return DB_LOGFILES_NOT_SET_UP;
  // No registration came with the record, so the target table's name is looked up and then
  // replaced by its OWNER.TABLE form.
  if (record->logfile_registration_id == 0 && record->registration.registration_id == 0) {
    DB_INSTANCE* instance = db_current_instance();
    if (!instance || !instance->config.registration_by_name_fn) return DB_TABLE_NOEXIST;
    int status = instance->config.registration_by_name_fn(instance->config.user_context, record->target_table,
                                                          &record->registration);
    if (status != 0) return status;
    if (record->registration.registration_id == 0) return DB_TABLE_NOEXIST;
    std::snprintf(record->target_table, sizeof record->target_table, "%s.%s", record->registration.owner,
                  record->registration.table_name);
  }
  // A filled registration wins over an id that the caller set separately.
  if (record->registration.registration_id != 0) record->logfile_registration_id = record->registration.registration_id;
  // A table log file stores row ids, so a registered table without a row id column cannot have
  // one.
  if ((record->flags & DB_LOG_TARGET_TABLE) && record->registration.registration_id != 0 &&
      record->registration.rowid_column[0] == '\0')
    return DB_NO_ROW_QUERY_COLUMN;
  // A record that already brings both the layer id and the column, as a copy does, skips the
  // look-up.
  if ((record->flags & DB_LOG_TARGET_LAYER) && (record->target_registration_id == 0 || !record->target_column[0]))
    if (int status = layer_of(record); status != 0) return status;
  int32_t id = 0;
  // A temporary log file records tag, pid and start time, by which DB_log_end and the sweep at
  // start recognise it. A persistent one stores 0 for all three.
  bool temporary = !(record->flags & DB_LOG_PERSISTENT);
  uint32_t tag = temporary ? module->tag : 0;
  int status = 0;
  if (owners_run(name.owner)) {
    int64_t drawn = 0;
    status = change_as_owner(kCreateAsOwner, name.owner, name.name,
                             {record->flags, record->logfile_registration_id, static_cast<int32_t>(tag),
                              temporary ? module->pid : 0, temporary ? module->start_ticks : int64_t{0}},
                             "", &drawn);
    if (status != 0) return status;
    id = static_cast<int32_t>(drawn);
  } else {
    // The id is drawn first and written to both id columns. The two part when the log file is
    // sorted, combined in place or reopened in mode 1, each of which gives it a new data id.
    if ((status = draw_id(name.owner, &id)) != 0) return status;
    status = run("INSERT INTO " + logfiles_table(name.owner, name.database) +
                   " (  logfile_name,  logfile_id,  logfile_data_id,  registration_id,  flags,  session_tag,"
                   "  session_pid,  session_start) VALUES (?,?,?,?,?,?,?,?)",
                 {name.name, id, id, record->logfile_registration_id, record->flags, static_cast<int32_t>(tag),
                  temporary ? module->pid : 0, temporary ? module->start_ticks : int64_t{0}});
    if (status != 0) return status;
  }
  std::snprintf(record->logfile_name, sizeof record->logfile_name, "%s.%s", name.owner.c_str(), name.name.c_str());
  record->logfile_id = id;
  record->logfile_data_id = id;
  record->session_tag = tag;
  return 0;
}

int delete_log(LogModule* module, const char* text) {
  if (!text || !*text) return GVB_INVALID_PARAM_VALUE;
  LogName name;
  if (split_name(text, &name) != 0) return GVB_INVALID_PARAM_VALUE;
  // Sees the descriptors of this instance only. A descriptor left open would go on writing ids for
  // a log file that is gone.
  if (descriptor_on(module, name)) return DB_LOG_IS_OPEN;
  if (!may_change(name.owner)) return DB_LOGFILES_NOT_SET_UP;
  if (owners_run(name.owner)) {
    int64_t deleted = 0;
    if (int status = change_as_owner(kDeleteAsOwner, name.owner, name.name, {}, "", &deleted); status != 0)
      return status;
    // The routine answers with the number of log files deleted.
    return deleted == 0 ? DB_LOG_NOT_FOUND : 0;
  }
  // The id rows go with the log file: nothing of it is left behind.
  int status = run("DELETE FROM " + data_table(name.owner, name.database) + " WHERE logfile_data_id IN (SELECT " +
                       "logfile_data_id FROM " + logfiles_table(name.owner, name.database) + " WHERE logfile_name = ?)",
                   {name.name});
  // No row here only means that the log file had no ids; the second delete tells whether the log
  // file existed. The order is needed because the subquery finds the data id through the log
  // file's row.
  if (status != 0 && status != DB_LOG_NOT_FOUND) return status;
  return run("DELETE FROM " + logfiles_table(name.owner, name.database) + " WHERE logfile_name = ?", {name.name});
}

int count_data(LogModule* module, const LOGFILE& record, int* count) {
  LogName name;
  if (split_name(record.logfile_name, &name) != 0) return GVB_INVALID_PARAM_VALUE;
  // Buffered ids are not in the table yet, so a writer on this log file is flushed before the
  // count.
  for (auto& d : module->descriptors)
    if (d->writes() && d->record.logfile_id == record.logfile_id && same_log(d->record, name)) {
      int status = flush(d.get());
      if (status != 0) return status;
    }
  // The same id may have been added twice: rows 4, 4 and 9 count as 2. Removed ids have been moved
  // to data id -1 and are no longer matched.
  int64_t value = 0;
  int status = owners_run(name.owner)
                   ? change_as_owner(kCountAsOwner, name.owner, "", {record.logfile_data_id}, "", &value)
                   : query_value("SELECT count(DISTINCT gvb_row_id)  FROM  " + data_table(name.owner, name.database) +
                                     "  WHERE logfile_data_id = ?",
                                 {record.logfile_data_id}, &value);
  if (status == DB_LOG_NOT_FOUND) value = 0, status = 0;
  *count = static_cast<int>(value);
  return status;
}

int registration_check(LOGFILE* caller, const LOGFILE& stored) {
  // A caller that leaves the registration at 0 asks for no check.
  if (caller->logfile_registration_id == 0) return 0;
  return caller->logfile_registration_id == stored.logfile_registration_id ? 0 : DB_LOG_LAYER_MISMATCH;
}

// Copies the distinct ids of one data set into another: 0 also when there are none.
int copy_ids(const LogName& from, int32_t from_id, const LogName& to, int32_t to_id) {
  // The new data id comes first because its marker stands in the select list. DISTINCT drops
  // repeated ids on the way, which is what DB_log_sort uses this for.
  int status = run(with_values("INSERT INTO " + data_table(to.owner, to.database) +
                                   " (logfile_data_id, gvb_row_id) SELECT DISTINCT ?, gvb_row_id  FROM " +
                                   data_table(from.owner, from.database) + "  WHERE logfile_data_id = ? ",
                               {to_id, from_id}));
  return status == DB_LOG_NOT_FOUND ? 0 : status;
}

}  // namespace

extern "C" {

int DB_log_system_tables_exist(DB_INSTANCE*) {
  db_clear_instance_xerr();
  std::string user = current_user();
  // Preparing a select is the whole test and nothing is executed. Whatever the reason for a failed
  // prepare, the answer is that the table does not exist.
  for (const std::string& table : {logfiles_table(user), data_table(user)}) {
    DbStatement statement;
    if (db_prepare_cursor(nullptr, &statement.handle, ("SELECT logfile_data_id FROM " + table + " ").c_str(), 0) != 0)
      return DB_TABLE_NOEXIST;
  }
  return 0;
}

int DB_log_system_tables_create(DB_INSTANCE*) {
  std::string user = current_user();
  std::string logfiles = logfiles_table(user), data = data_table(user);
  // User MAPS looks for the keyword LOGFILE_MAPS.
  std::string keyword = "LOGFILE_" + user;
  auto tune = std::make_unique<DBTUNE_LOGFILE_PARAMS>();
  if (int status = db_dbtune_get_logfile_params(tune.get(), keyword.c_str()); status != 0) return status;
  // Only a warning: without tuning parameters the tables are still created.
  if (tune->score == 0)
    GVS_print_debug(stderr,
                    "Warning: DBTUNE file does not contain either LOGFILE_DEFAULTS or %s keywords. GVB logfile "
                    "system tables will be created using DBMS default values for user '%s'.\n",
                    keyword.c_str(), user.c_str());
  // clauses, statements, messages and objects are parallel arrays: index i stands for the same
  // table or index in all four.
  const char* clauses[4] = {tune->LF_STORAGE, tune->LD_STORAGE, tune->LD_INDEX_DATA_ID, tune->LD_INDEX_ROWID};
  // The session's process id and start time (ticks after boot) decide its liveness.
  std::string statements[4] = {
      "CREATE TABLE " + logfiles +
          " (  logfile_name    VARCHAR(64) NOT NULL,  logfile_id      INTEGER NOT NULL GENERATED BY DEFAULT AS "
          "IDENTITY,  logfile_data_id INTEGER NOT NULL,  registration_id INTEGER NOT NULL,  flags           INTEGER "
          "NOT NULL,  session_tag     INTEGER NOT NULL,  session_pid     INTEGER NOT NULL DEFAULT 0,  session_start   "
          "BIGINT NOT NULL DEFAULT 0,  CONSTRAINT " +
          constraint_name(user, "sl1") + " PRIMARY KEY (logfile_id),  CONSTRAINT " + constraint_name(user, "sl2") +
          " UNIQUE (logfile_name),  CONSTRAINT " + constraint_name(user, "sl3") + " UNIQUE (logfile_data_id)) ",
      "CREATE TABLE " + data + " (  logfile_data_id INTEGER NOT NULL,  gvb_row_id      INTEGER NOT NULL) ",
      "CREATE INDEX gvb_logfile_data_1 ON " + data + " (logfile_data_id)",
      "CREATE INDEX gvb_logfile_data_2 ON " + data + " (gvb_row_id)"};
  const char* messages[4] = {"Unable to create the %s table, error = %d.\n", "Unable to create the %s table, error = %d.\n",
                             "Unable to create the %sj index, error = %d.\n",
                             "Unable to create the %s index, error = %d.\n"};
  const char* objects[4] = {logfiles.c_str(), data.c_str(), "gvb_logfile_data_1", "gvb_logfile_data_2"};
  // Reports the DBMS detail on stderr and gives the single status that every final failure here
  // ends in.
  auto failed = [](const char* message, const char* object, int status) {
    std::fprintf(stderr, message, object, status);
    const DB_XERR* xerr = db_instance_xerr();
    std::fprintf(stderr, "DBMS error code: %d\n%s\n%s\n", xerr->dbms_code, xerr->message, xerr->second_text);
    return DB_LOG_TABLES_FAILED;
  };
  // Storage clauses go at the end of the statement, and an empty one adds nothing.
  for (int i = 0; i < 4; ++i)
    if (*clauses[i]) statements[i] += std::string(" ") + clauses[i];
  // Servers of one user that start side by side make the same tables at once: the loser of such
  // a race gets a duplicate key or a concurrent update rather than "exists", and its next try
  // finds what the winner made.
  constexpr int kTries = 5;
  // Each try starts again from the first statement. The statements commit one by one and an object
  // that exists counts as made, so a new try only adds what is still missing.
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kTries;
    int status = 0;
    for (int i = 0; i < 4 && status == 0; ++i) {
      status = db_execute_ddlsql(statements[i].c_str(), 1, DB_DDL_COMMIT);
      if (status == DB_TABLE_EXISTS || status == DB_INDEX_EXISTS) status = 0;
      // Before the last try a failure just ends the loop, and the whole sequence is tried again
      // after a pause.
      if (status != 0 && last) return failed(messages[i], objects[i], status);
    }
    for (const std::string& table : {logfiles, data}) {
      if (status != 0) break;
      status = db_table_grant_revoke(nullptr, nullptr, "SELECT", table.c_str(), "PUBLIC", 1, 0);
      if (status == DB_TABLE_EXISTS) status = 0;
      if (status != 0 && last)
        return failed("Unable to GRANT SELECT ON %s TO PUBLIC, error = %d.\n", table.c_str(), status);
    }
    if (status == 0) return 0;
    // Waits 20, 40, 60 and 80 ms, 200 ms in all. The fifth try does not get here: it has returned
    // success or failure above.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
  }
}

int DB_log_init(DB_INSTANCE* instance) {
  return log_work(instance, [&]() -> int {
    db_clear_instance_xerr();
    LogModule* module = module_of(instance);
    if (!module) return 0;
    // Runs at the first start only. Rows written before a stop keep matching this instance's tag,
    // pid and start time after a restart.
    if (module->pid == 0) {  // the tag stays the instance's for a later start
      module->pid = static_cast<int32_t>(getpid());
      module->start_ticks = process_start_ticks(module->pid);
      if (module->start_ticks < 0) module->start_ticks = static_cast<int64_t>(std::time(nullptr));
      int serial = g_instance_serial++;
      // The last four digits of the pid, then the last four of start time plus serial. Pid 31234
      // with start time 5678901 and serial 2 gives 1234 and 8903, so the tag is 12348903.
      module->tag = static_cast<uint32_t>((module->pid % 10000) * 10000 + (module->start_ticks + serial) % 10000);
    }
    // Sweep temporary log files whose connection's process is gone (or is another process now).
    std::string user = current_user();
    std::string text = "SELECT logfile_id, session_pid, session_start FROM " + logfiles_table(user) +
                       " WHERE flags = 2 OR flags = 4";
    DbStatement statement;
    // Ids are gathered first and deleted after the fetch loop, so the table does not change under
    // the cursor.
    std::vector<int32_t> dead;
    // A user without log-file tables fails here; there is nothing to sweep then, and the start
    // still succeeds.
    if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) == 0) {
      SQLINTEGER id = 0, pid = 0;
      int64_t start = 0;
      SQLLEN indicators[3] = {};
      SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &id, 0, &indicators[0]);
      if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 2, SQL_C_LONG, &pid, 0, &indicators[1]);
      if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 3, SQL_C_SBIGINT, &start, 0, &indicators[2]);
      if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
      // For a row with pid 812 and start time 4000, a vanished process gives -1 and a new process
      // under the same pid gives another start time. Both differ from 4000, so the log file is
      // dead.
      while (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(rc = SQLFetch(statement.handle))) {
        // A row without a process (pid 0) cannot be judged: it is kept.
        if (pid != 0 && process_start_ticks(pid) != start) dead.push_back(id);
      }
    }
    // Removes the log-file rows only; their id rows are left for the orphan delete in DB_log_end.
    // A real failure ends the sweep, while a row already gone does not.
    for (int32_t id : dead)
      if (int status = run("DELETE FROM " + logfiles_table(user) + " WHERE logfile_id = ?", {id});
          status != 0 && status != DB_LOG_NOT_FOUND)
        break;
    db_commit();
    module->started = true;
    // The sweep is housekeeping: what went wrong in it neither fails the start nor stays behind as
    // the instance's error.
    db_clear_instance_xerr();
    return 0;
  });
}

int DB_log_end(DB_INSTANCE* instance) {
  return log_work(instance, [&]() -> int {
    db_clear_instance_xerr();
    LogModule* module = module_of(instance);
    // Stopping a module that is not running is no failure, so a second call does nothing.
    if (!module || !module->started) return 0;
    // Buffered ids are written before their descriptor goes.
    int result = 0;
    for (auto& d : module->descriptors) {
      if (!d->writes()) continue;
      // A descriptor that cannot be flushed is reported, and the others still get their turn; the
      // first failure becomes the result.
      int status = flush(d.get());
      if (status != 0) {
        std::fprintf(stderr, "Unable to write the buffered ids of log file %s, error = %d.\n", d->record.logfile_name,
                     status);
        if (result == 0) result = status;
      }
    }
    // Must follow the flushes, because destroying a descriptor drops what is still in its buffer.
    module->descriptors.clear();
    std::string user = current_user();
    // Tag, pid and start time must all match, so temporary log files of the user's other
    // connections stay.
    run("DELETE FROM " + logfiles_table(user) +
            " WHERE session_tag = ? AND session_pid = ? AND session_start = ? AND ( flags = 2 OR flags = 4 ) ",
        {static_cast<int32_t>(module->tag), module->pid, module->start_ticks});
    // Deletes id rows whose data id no log file holds: those of the log files just deleted or
    // swept at a start, data sets replaced by a new one, and removed ids parked under -1. It has
    // to follow the delete above.
    run("DELETE FROM " + data_table(user) + " b WHERE NOT EXISTS ( SELECT *  FROM   " + logfiles_table(user) +
        " a WHERE a.logfile_data_id = b.logfile_data_id)");
    db_commit();
    module->started = false;
    return result;
  });
}

int DB_log_make_name(DB_INSTANCE* instance, char* name) {
  LogModule* module = started_module(instance);
  if (!module) return DB_LOGFILES_NOT_SET_UP;
  if (!name) return GVB_INVALID_POINTER;
  // The caller's buffer must have 226 bytes. For user JOE and tag 12348903 the first name is
  // JOE.XX12348903_0; the tag is padded to eight digits. The name is only made up here, and no row
  // reserves it.
  std::snprintf(name, 226, "%s.XX%.8u_%d", current_user().c_str(), module->tag, module->name_counter++);
  return 0;
}

int DB_log_create(DB_INSTANCE* instance, LOGFILE* logfile) {
  return log_work(instance, [&]() -> int {
    LogModule* module = started_module(instance);
    if (!module) return DB_LOGFILES_NOT_SET_UP;
    return create(module, logfile);
  });
}

int DB_log_delete(DB_INSTANCE* instance, const char* logfile_name) {
  return log_work(instance, [&]() -> int {
    LogModule* module = started_module(instance);
    if (!module) return DB_LOGFILES_NOT_SET_UP;
    return delete_log(module, logfile_name);
  });
}

int DB_log_alter(DB_INSTANCE* instance, LOGFILE* logfile) {
  return log_work(instance, [&]() -> int {
    if (!started_module(instance)) return DB_LOGFILES_NOT_SET_UP;
    if (!logfile) return GVB_INVALID_PARAM_VALUE;
    LogName name;
    if (split_name(logfile->logfile_name, &name) != 0) return GVB_INVALID_PARAM_VALUE;
    if (!may_change(name.owner)) return DB_LOGFILES_NOT_SET_UP;
    // The log-file id picks the row and flags is the one column changed; the name serves to find
    // the owner and the tables.
    if (owners_run(name.owner)) {
      int64_t changed = 0;
      const int status =
          change_as_owner(kAlterAsOwner, name.owner, "", {logfile->logfile_id, logfile->flags}, "", &changed);
      // The routine answers with the number of rows changed, so zero means an unknown id.
      return status != 0 ? status : changed == 0 ? DB_LOG_NOT_FOUND : 0;
    }
    return run("UPDATE " + logfiles_table(name.owner, name.database) + " SET  flags = ?  WHERE logfile_id = ?",
               {logfile->flags, logfile->logfile_id});
  });
}

int DB_log_get_by_name(DB_INSTANCE* instance, const char* text, LOGFILE* logfile) {
  if (!started_module(instance)) return DB_LOGFILES_NOT_SET_UP;
  if (!text || !*text || !logfile) return GVB_INVALID_PARAM_VALUE;
  LogName name;
  if (split_name(text, &name) != 0) return GVB_INVALID_PARAM_VALUE;
  return get_by_name(name, logfile);
}

}  // extern "C"

namespace {

int hand_out(const std::vector<LOGFILE>& found, LOGFILE** list, int* count) {
  *list = nullptr;
  *count = 0;
  if (found.empty()) return 0;
  // The caller receives a block from calloc and has to free it. An empty result gives a null list,
  // a count of 0 and success.
  auto* out = static_cast<LOGFILE*>(std::calloc(found.size(), sizeof(LOGFILE)));
  if (!out) return GVB_SERVER_NO_MEMORY;
  std::copy(found.begin(), found.end(), out);
  *list = out;
  *count = static_cast<int>(found.size());
  return 0;
}

std::string owner_or_user(const char* owner) {
  // No owner means the current user, taken as it is; a given owner is upper-cased.
  if (!owner || !*owner) return current_user();
  char upper[160];
  std::snprintf(upper, sizeof upper, "%s", owner);
  db_to_upper(db_current_instance(), upper, static_cast<int>(std::strlen(upper)));
  return upper;
}

// An owner's name becomes part of a table name in the statement text, where no marker can stand,
// so its characters are checked instead.
bool plain_identifier(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), identifier_char);
}

}  // namespace

extern "C" {

int DB_log_get_by_owner(DB_INSTANCE* instance, const char* owner, LOGFILE** list, int* count) {
  if (!started_module(instance)) return DB_LOGFILES_NOT_SET_UP;
  if (!list || !count) return GVB_INVALID_PARAM_VALUE;
  std::string who = owner_or_user(owner);
  if (!plain_identifier(who)) return GVB_INVALID_PARAM_VALUE;
  std::vector<LOGFILE> found;
  int status = read_records(who, "", 0, &found);
  return status != 0 ? status : hand_out(found, list, count);
}

int DB_log_get_by_table(DB_INSTANCE* instance, const char* owner, const char* table, LOGFILE** list, int* count) {
  if (!started_module(instance)) return DB_LOGFILES_NOT_SET_UP;
  if (!table || !*table || !list || !count) return GVB_INVALID_PARAM_VALUE;
  std::string who = owner_or_user(owner);
  if (!plain_identifier(who)) return GVB_INVALID_PARAM_VALUE;
  REGISTRATION registration{};
  // Without an instance argument the current one supplies the look-up function.
  const DB_INSTANCE_CONFIG& config = instance ? instance->config : db_current_instance()->config;
  if (!config.registration_by_name_fn) return DB_TABLE_NOEXIST;
  // Log-file rows store the table's registration id and not its name, so the name is resolved
  // first.
  int status = config.registration_by_name_fn(config.user_context, table, &registration);
  if (status != 0) return status;
  std::vector<LOGFILE> found;
  status = read_records(who, "", registration.registration_id, &found);
  return status != 0 ? status : hand_out(found, list, count);
}

int DB_log_count(DB_INSTANCE* instance, LOGFILE* logfile, int* count) {
  // Counting may have to write out buffered ids first, so it runs in a writable window too.
  return log_work(instance, [&]() -> int {
    LogModule* module = started_module(instance);
    if (!module) return DB_LOGFILES_NOT_SET_UP;
    if (!logfile || !count) return GVB_INVALID_PARAM_VALUE;
    return count_data(module, *logfile, count);
  });
}

int DB_log_open(DB_INSTANCE* instance, LOGFILE* logfile, int mode, int* number) {
  // Mode 0 reads an existing log file. Mode 1 writes from empty, creating the log file when it is
  // missing. Mode 2 adds to an existing one. Mode 3 creates one and refuses a name already in use.
  return log_work(instance, [&]() -> int {
    LogModule* module = started_module(instance);
    if (!module) return DB_LOGFILES_NOT_SET_UP;
    if (!number || !logfile) return GVB_INVALID_POINTER;
    if (mode < 0 || mode > 3) return GVB_INVALID_PARAM_VALUE;
    *number = 0;
    LogName name;
    if (split_name(logfile->logfile_name, &name) != 0) return GVB_INVALID_PARAM_VALUE;
    bool owner = may_change(name.owner);
    LOGFILE stored{};
    // The status is kept, because modes 0 and 2 hand it to the caller when the record cannot be
    // read.
    int read = get_by_name(name, &stored);
    bool exists = read == 0;
    if (exists) {
      // A caller that names a target table must mean the one the log file was made for. The name
      // may match the stored registration or the stored text; it is refused when it matches
      // neither.
      if (logfile->target_table[0] &&
          !db_table_name_matches(instance, logfile->target_table, stored.registration.database_name,
                                 stored.registration.owner, stored.registration.table_name) &&
          stored.target_table[0] && std::strcmp(logfile->target_table, stored.target_table) != 0)
        return DB_LOG_EXISTS;
    }
    // The checks finish before something is created, emptied or opened, so a refused open leaves
    // the log file as it was.
    switch (mode) {
      case 0:
        if (!exists) return read;
        break;
      case 1:
        if (!owner) return DB_LOGFILES_NOT_SET_UP;
        if (exists && registration_check(logfile, stored) != 0) return DB_LOG_LAYER_MISMATCH;
        break;
      case 2:
        if (!exists) return read;
        if (!owner) return DB_LOGFILES_NOT_SET_UP;
        if (registration_check(logfile, stored) != 0) return DB_LOG_LAYER_MISMATCH;
        break;
      case 3:
        if (exists) return DB_LOG_EXISTS;
        if (!owner) return DB_LOGFILES_NOT_SET_UP;
        break;
    }
    // The caller's record becomes the stored one, ids included. For a new log file it stays the
    // description that create works from.
    if (exists) *logfile = stored;
    // With a descriptor of this instance already on the log file, only another reader is admitted.
    // If the descriptor found is a writer, it is flushed, so the reader finds its ids in the
    // table.
    if (Descriptor* open = descriptor_on(module, name)) {
      if (mode != 0) return DB_LOG_OPEN_ELSEWHERE;
      if (open->writes())
        if (int status = flush(open); status != 0) return status;
    }
    if ((mode == 1 && !exists) || mode == 3) {
      if (int status = create(module, logfile); status != 0) return status;
    } else if (mode == 1 && owners_run(name.owner)) {
      // The routine empties the log file and answers with its new data id.
      int64_t id = 0;
      if (int status = change_as_owner(kEmptyAsOwner, name.owner, "", {logfile->logfile_id}, "", &id); status != 0)
        return status;
      logfile->logfile_data_id = static_cast<int32_t>(id);
    } else if (mode == 1) {
      // An existing log file is emptied by giving it a fresh data id: moving from 12 to 31 hides
      // the rows under 12 at once, and DB_log_end deletes them later as orphans. Mode 2 skips this
      // and goes on under the present data id.
      int32_t id = 0;
      int status = draw_id(name.owner, &id);
      if (status == 0)
        status = run("UPDATE " + logfiles_table(name.owner, name.database) +
                         " SET logfile_data_id = ? WHERE logfile_id = ?",
                     {id, logfile->logfile_id});
      if (status != 0) return status;
      logfile->logfile_data_id = id;
    }
    auto d = std::make_unique<Descriptor>();
    d->mode = mode;
    d->record = *logfile;
    // Decided once at open; later flushes and reads follow this flag and do not ask for the
    // current user again.
    d->owners_run = owners_run(name.owner);
    d->owner = name.owner;
    // The data id is fixed in the text, as in VALUES (31, ?), so the row id is the single marker.
    // Readers get their cursor at the first read, and a descriptor that runs as the owner needs no
    // insert statement.
    if (mode != 0 && !d->owners_run) {
      char values[40];
      std::snprintf(values, sizeof values, "  VALUES (%d, ?)", logfile->logfile_data_id);
      if (prepare_id_statement(d.get(), &d->main,
                               "INSERT INTO " + data_table(name.owner, name.database) +
                                   " (logfile_data_id,gvb_row_id)" + values) != 0)
        return GVB_DBMS_ERROR;
    }
    // A number is taken only after the statement was prepared, so a failed open uses none up.
    d->number = ++module->descriptor_counter;
    *number = d->number;
    module->descriptors.insert(module->descriptors.begin(), std::move(d));
    return 0;
  });
}

int DB_log_close(DB_INSTANCE* instance, int number) {
  return log_work(instance, [&]() -> int {
    LogModule* module = started_module(instance);
    if (!module) return DB_LOGFILES_NOT_SET_UP;
    auto it = std::find_if(module->descriptors.begin(), module->descriptors.end(),
                           [&](const auto& d) { return number > 0 && d->number == number; });
    if (it == module->descriptors.end()) return DB_LOG_NOT_OPEN;
    int status = (*it)->writes() ? flush(it->get()) : 0;
    // The descriptor goes even when its flush failed; the status then tells the caller that
    // buffered ids were not written.
    module->descriptors.erase(it);
    return status;
  });
}

int DB_log_get_by_fdes(DB_INSTANCE* instance, int number, LOGFILE* logfile) {
  LogModule* module = started_module(instance);
  if (!module) return DB_LOGFILES_NOT_SET_UP;
  Descriptor* d = find_descriptor(module, number);
  if (!d) return DB_LOG_NOT_OPEN;
  if (!logfile) return GVB_INVALID_PARAM_VALUE;
  *logfile = d->record;
  return 0;
}

}  // extern "C"

namespace {

// Checks of adding and removing: the writing descriptor, or the failure.
int writer(DB_INSTANCE* instance, int number, const int* ids, int count, Descriptor** out) {
  LogModule* module = started_module(instance);
  if (!module) return DB_LOGFILES_NOT_SET_UP;
  // A null list is refused even with a count of 0.
  if (!ids || count < 0) return GVB_INVALID_PARAM_VALUE;
  Descriptor* d = find_descriptor(module, number);
  if (!d) return DB_LOG_NOT_OPEN;
  if (!d->writes()) return DB_LOGFILES_NOT_SET_UP;
  if (!d->main && !d->owners_run) return DB_LOG_NOT_OPEN;
  *out = d;
  return 0;
}

int buffer_ids(Descriptor* d, const int* ids, int count, bool removals) {
  for (int i = 0; i < count; ++i) {
    // Row ids start at 1; zero and negative values are passed over without an error.
    if (ids[i] <= 0) continue;
    // The caller must have flushed the other kind of ids first, because this flag speaks for the
    // whole buffer.
    d->holds_removals = removals;
    d->ids[d->buffered++] = ids[i];
    d->total++;
    // 250 ids put into an empty buffer are sent at 100 and at 200, and the last 50 wait for a
    // later flush. When a batch fails, the ones before it have already been sent.
    if (d->buffered == kBufferSize) {
      int status = removals ? flush_removals(d) : flush_additions(d);
      if (status != 0) return status;
    }
  }
  d->status = 0;
  return 0;
}

}  // namespace

extern "C" {

int DB_log_add_id_list(DB_INSTANCE* instance, int number, const int* ids, int count) {
  return log_work(instance, [&]() -> int {
    Descriptor* d = nullptr;
    if (int status = writer(instance, number, ids, count, &d); status != 0) return status;
    if (count == 0) return 0;
    // Waiting removals go first, so the order of calls counts: removing id 5 and then adding it
    // leaves it in the log file.
    if (int status = flush_removals(d); status != 0) return status;
    return buffer_ids(d, ids, count, false);
  });
}

int DB_log_delete_id_list(DB_INSTANCE* instance, int number, const int* ids, int count) {
  return log_work(instance, [&]() -> int {
    Descriptor* d = nullptr;
    if (int status = writer(instance, number, ids, count, &d); status != 0) return status;
    if (count == 0) return 0;
    // An id that was added and is still in the buffer can be removed only once it is in the table,
    // so additions go out first. Removals already waiting stay and are joined by the new ones.
    if (int status = flush_additions(d); status != 0) return status;
    // The statement is made at the first removal, since many writers only add.
    if (!d->removal && !d->owners_run) {
      LogName name;
      split_name(d->record.logfile_name, &name);
      char values[80];
      // Removal moves the row to data id -1 and does not delete it. No log file holds that id, so
      // counts and reads pass the row over until DB_log_end deletes it.
      std::snprintf(values, sizeof values, "  SET logfile_data_id = -1  WHERE logfile_data_id = %d AND gvb_row_id = ?",
                    d->record.logfile_data_id);
      if (prepare_id_statement(d, &d->removal, "UPDATE " + data_table(name.owner, name.database) + values) != 0) {
        d->status = GVB_DBMS_ERROR;
        return GVB_DBMS_ERROR;
      }
    }
    return buffer_ids(d, ids, count, true);
  });
}

int DB_log_get_id_list(DB_INSTANCE* instance, int number, int max, int* ids, int* count) {
  return log_work(instance, [&]() -> int {
    LogModule* module = started_module(instance);
    if (!module) return DB_LOGFILES_NOT_SET_UP;
    if (!ids || !count || max < 1) return GVB_INVALID_PARAM_VALUE;
    Descriptor* d = find_descriptor(module, number);
    if (!d) return DB_LOG_NOT_OPEN;
    if (d->writes()) return DB_LOGFILES_NOT_SET_UP;
    *count = 0;
    // Once the ids are exhausted or a read has failed, later calls repeat that status with a count
    // of 0.
    if (d->status != 0) return d->status;
    // The cursor opens on the first call and stays open, so each following call goes on where the
    // last one stopped.
    if (!d->read_started) {
      LogName name;
      split_name(d->record.logfile_name, &name);
      char condition[60];
      std::snprintf(condition, sizeof condition, "  WHERE logfile_data_id = %d", d->record.logfile_data_id);
      // The routine takes owner and data id as parameters; the direct query has the data id in its
      // text and no markers.
      std::string text = d->owners_run ? std::string("SELECT * FROM gvbcli.logfile_ids_as_owner(?, ?)")
                                       : "SELECT DISTINCT gvb_row_id  FROM " + data_table(name.owner, name.database) +
                                             condition;
      int status = db_prepare_cursor(nullptr, &d->main, text.c_str(), 0);
      SQLRETURN rc = status == 0 ? SQLBindCol(d->main, 1, SQL_C_LONG, &d->ids[0], 0, &d->indicators[0]) : SQL_ERROR;
      // A local variable is enough, because the statement is executed in this same block.
      SQLLEN owner_length = SQL_NTS;
      if (rc == SQL_SUCCESS && d->owners_run)
        rc = SQLBindParameter(d->main, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, d->owner.data(), 0,
                              &owner_length);
      if (rc == SQL_SUCCESS && d->owners_run)
        rc = SQLBindParameter(d->main, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &d->record.logfile_data_id,
                              0, nullptr);
      if (rc == SQL_SUCCESS) rc = SQLExecute(d->main);
      if (!SQL_SUCCEEDED(rc)) {
        if (d->main) catalog_store_error(&d->main, rc);
        db_free_stmt(&d->main);
        return d->status = refused_as_log(GVB_DBMS_ERROR);
      }
      d->read_started = true;
    }
    // The limit is tested before the fetch. Five ids read with max 3 come as 3 with status 0, then
    // 2 with DB_LOG_FINISHED; with max 5 the end shows only in the next call. A caller must
    // therefore use *count together with the finished status too.
    while (*count < max) {
      SQLRETURN rc = SQLFetch(d->main);
      if (rc == SQL_NO_DATA) {
        db_free_stmt(&d->main);
        return d->status = DB_LOG_FINISHED;
      }
      if (!SQL_SUCCEEDED(rc)) {
        catalog_store_error(&d->main, rc);
        return d->status = GVB_DBMS_ERROR;
      }
      ids[(*count)++] = d->ids[0];
      d->total++;
    }
    return 0;
  });
}

int DB_log_add_query_ids(DB_INSTANCE* instance, int number, const char*, const char* from_text, const char* where) {
  // Stands outside log_work because the text is the caller's. The rows go straight into the data
  // table and bypass the descriptor's buffer.
  LogModule* module = started_module(instance);
  if (!module) return DB_LOGFILES_NOT_SET_UP;
  Descriptor* d = find_descriptor(module, number);
  if (!d) return DB_LOG_NOT_OPEN;
  if (!d->writes()) return DB_LOGFILES_NOT_SET_UP;
  // A caller's query does not run as another user.
  if (d->owners_run) return DB_LOGFILES_NOT_SET_UP;
  if (!d->main) return DB_LOG_NOT_OPEN;
  LogName name;
  split_name(d->record.logfile_name, &name);
  // A layer log file collects GV_ROW_ID, a table log file the row id column of its registration.
  std::string column = (d->record.flags & DB_LOG_TARGET_LAYER) ? "GV_ROW_ID" : d->record.registration.rowid_column;
  // These two names are put into the statement text, so they are checked as identifiers first.
  // from_text and where are the caller's own SQL.
  if (db_check_sql_names({d->record.target_table, column.c_str()})) return DB_NOT_AN_IDENTIFIER;
  std::string text = "INSERT INTO " + data_table(name.owner, name.database) +
                     "  (logfile_data_id, gvb_row_id)  SELECT  " + std::to_string(d->record.logfile_data_id) + ", ";
  // A FROM list of the caller's may join several tables, so the column is then qualified with the
  // target table: SELECT 31, GIS.ROADS.OBJECTID FROM and the list.
  if (from_text && *from_text)
    text += std::string(d->record.target_table) + "." + column + " FROM " + from_text + " ";
  else
    text += column + " FROM " + d->record.target_table + " ";
  if (where && *where) text += std::string(" WHERE ") + where;
  int status = run(text);
  // A query that selects nothing adds nothing, which is no failure.
  return status == DB_LOG_NOT_FOUND ? 0 : status;
}

}  // extern "C"

namespace {

int grant_or_revoke(DB_INSTANCE* instance, const char* owner, const char* grantee, bool grant) {
  db_clear_instance_xerr();
  (void)instance;
  if (!owner || !*owner || !grantee || !*grantee) return GVB_INVALID_PARAM_VALUE;
  std::string who = owner_or_user(owner), user = current_user();
  // Both names become part of SQL text, as a schema and as a grantee, so only identifier
  // characters pass.
  if (!plain_identifier(who) || !plain_identifier(grantee)) return GVB_INVALID_PARAM_VALUE;
  // Compared without case, because a given owner has been upper-cased by owner_or_user.
  if (strcasecmp(who.c_str(), user.c_str()) != 0 && user != kAdministrator) return DB_LOGFILES_NOT_SET_UP;
  for (const std::string& table : {logfiles_table(who), data_table(who)}) {
    int status = db_table_grant_revoke(nullptr, nullptr, "SELECT", table.c_str(), grantee, grant ? 1 : 0, 0);
    // DB_TABLE_EXISTS counts as done here. A failure on the first table leaves the second untried.
    if (status != 0 && status != DB_TABLE_EXISTS) return refused_as_log(status);
  }
  return 0;
}

}  // namespace

extern "C" {

int DB_log_grant_access(DB_INSTANCE* instance, const char* owner, const char* grantee) {
  return log_work(instance, [&]() -> int {
    return grant_or_revoke(instance, owner, grantee, true);
  }, LogWindow::with_grants);
}
int DB_log_revoke_access(DB_INSTANCE* instance, const char* owner, const char* grantee) {
  return log_work(instance, [&]() -> int {
    return grant_or_revoke(instance, owner, grantee, false);
  }, LogWindow::with_grants);
}

}  // extern "C"

namespace {

// The set statement of a combination into data set `target` of `into`'s owner.
std::string combine_text(int operation, const std::string& into, const std::string& a, const std::string& b) {
  // With A = {1, 2, 3} and B = {2, 3, 4}, operation 1 gives {2, 3}, 2 gives {1, 2, 3, 4}, 3 gives
  // {1} and 4 gives {1, 4}. The markers stay in the text for with_values, in the order
  // combine_params lists.
  const std::string head = "INSERT INTO " + into + " (logfile_data_id,gvb_row_id) ";
  const std::string only_a = "SELECT DISTINCT ?, a.gvb_row_id FROM " + a +
                             " a WHERE a.logfile_data_id = ? AND NOT EXISTS (SELECT 1 FROM " + b +
                             " b WHERE b.gvb_row_id = a.gvb_row_id AND b.logfile_data_id = ?)";
  switch (operation) {
    case 1:
      return head + "SELECT DISTINCT ?, a.gvb_row_id FROM " + a + " a, " + b +
             " b WHERE a.logfile_data_id = ? AND b.logfile_data_id = ? AND a.gvb_row_id = b.gvb_row_id";
    case 2:
      // UNION removes repeated ids by itself, so neither half needs DISTINCT.
      return head + "SELECT ?, gvb_row_id FROM " + a + " WHERE logfile_data_id = ? UNION SELECT ?, gvb_row_id FROM " +
             b + " WHERE logfile_data_id = ?";
    case 3:
      return head + only_a;
    default: {
      // The mirror of only_a: the alias a now stands for table b and the alias b for table a, so
      // its ids are passed in the order target, b, a.
      const std::string only_b = "SELECT DISTINCT ?, a.gvb_row_id FROM " + b +
                                 " a WHERE a.logfile_data_id = ? AND NOT EXISTS (SELECT 1 FROM " + a +
                                 " b WHERE b.gvb_row_id = a.gvb_row_id AND b.logfile_data_id = ?)";
      return head + only_a + " UNION " + only_b;
    }
  }
}

std::vector<int32_t> combine_params(int operation, int32_t target, int32_t a, int32_t b) {
  // Must follow the markers of combine_text one by one. For operation 4 with target 31, a = 12 and
  // b = 15 the list is 31, 12, 15, 31, 15, 12.
  switch (operation) {
    case 1:
      return {target, a, b};
    case 2:
      return {target, a, target, b};
    case 3:
      return {target, a, b};
    default:
      return {target, a, b, target, b, a};
  }
}

}  // namespace

extern "C" {

int DB_log_copy(DB_INSTANCE* instance, const char* source, const char* target) {
  return log_work(instance, [&]() -> int {
    LogModule* module = started_module(instance);
    if (!module) return DB_LOGFILES_NOT_SET_UP;
    if (!source || !target) return GVB_INVALID_PARAM_VALUE;
    LogName to, from;
    if (split_name(target, &to) != 0) return GVB_INVALID_PARAM_VALUE;
    if (!may_change(to.owner)) return DB_LOGFILES_NOT_SET_UP;
    if (split_name(source, &from) != 0) return GVB_INVALID_PARAM_VALUE;
    LOGFILE record{};
    if (int status = get_by_name(from, &record); status != 0) return status;
    // The copy reads the table, where ids still buffered by an open descriptor would be missing.
    if (descriptor_on(module, from)) return DB_LOG_IS_OPEN;
    LOGFILE existing{};
    // An existing target is replaced. delete_log applies its own checks, so a target that is open
    // refuses the copy.
    if (get_by_name(to, &existing) == 0)
      if (int status = delete_log(module, target); status != 0) return status;
    // The copy belongs to the target's owner: its row and its ids go into that owner's tables.
    int32_t source_data = record.logfile_data_id;
    std::snprintf(record.logfile_name, sizeof record.logfile_name, "%s.%s", to.owner.c_str(), to.name.c_str());
    // Cleared so that nothing of the source's identity remains; create fills in the new ids and,
    // for a temporary log file, this connection's tag.
    record.session_tag = 0;
    record.logfile_id = 0;
    record.logfile_data_id = 0;
    if (int status = create(module, &record); status != 0) return status;
    int status = copy_ids(from, source_data, to, record.logfile_data_id);
    if (status != 0) {
      // The half-made target is removed again. The delete may store an error of its own, so the
      // reason for the failed copy is saved around it.
      DB_XERR saved = *db_instance_xerr();
      delete_log(module, record.logfile_name);
      *db_instance_xerr() = saved;
    }
    return status;
  });
}

int DB_log_sort(DB_INSTANCE* instance, const char* text, int* count) {
  return log_work(instance, [&]() -> int {
    LogModule* module = started_module(instance);
    if (!module) return DB_LOGFILES_NOT_SET_UP;
    if (!text || !count) return GVB_INVALID_POINTER;
    *count = 0;
    LogName name;
    if (split_name(text, &name) != 0) return GVB_INVALID_PARAM_VALUE;
    if (!may_change(name.owner)) return DB_LOGFILES_NOT_SET_UP;
    LOGFILE record{};
    if (int status = get_by_name(name, &record); status != 0) return status;
    if (descriptor_on(module, name)) return DB_LOG_IS_OPEN;
    int32_t id = 0;
    // The distinct ids are written under a fresh data id and the log file is switched over by one
    // UPDATE, so its old set stays in force until the new one is complete. No ORDER BY is
    // involved: the effect is that repeated ids disappear.
    if (int status = draw_id(name.owner, &id); status != 0) return status;
    if (int status = copy_ids(name, record.logfile_data_id, name, id); status != 0) return status;
    if (int status = run("UPDATE " + logfiles_table(name.owner, name.database) +
                             " SET logfile_data_id = ? WHERE logfile_id = ?",
                         {id, record.logfile_id});
        status != 0)
      return status;
    // count_data works from the record it is given, so the record must point to the new set first.
    record.logfile_data_id = id;
    if (int status = count_data(module, record, count); status != 0) return status;
    // Success answers with the number of ids and not with 0.
    return *count;
  });
}

int DB_log_combine(DB_INSTANCE* instance, const char* first, const char* second, const char* target, int operation,
                   int* count) {
  return log_work(instance, [&]() -> int {
    LogModule* module = started_module(instance);
    if (!module) return DB_LOGFILES_NOT_SET_UP;
    if (!count || !first || !second || !target) return GVB_INVALID_PARAM_VALUE;
    *count = 0;
    LogName to, a, b;
    if (split_name(target, &to) != 0) return GVB_INVALID_PARAM_VALUE;
    if (!may_change(to.owner)) return DB_LOGFILES_NOT_SET_UP;
    if (split_name(first, &a) != 0 || split_name(second, &b) != 0) return GVB_INVALID_PARAM_VALUE;
    auto same = [](const LogName& x, const LogName& y) { return x.owner == y.owner && x.name == y.name; };
    // The target may be one of the inputs, and its set is then replaced. An existing target that
    // is neither input is refused below.
    bool in_place = same(to, a) || same(to, b);
    if (descriptor_on(module, a) || descriptor_on(module, b)) return DB_LOG_IS_OPEN;
    LOGFILE ra{}, rb{}, rt{};
    if (int status = get_by_name(a, &ra); status != 0) return status;
    if (int status = get_by_name(b, &rb); status != 0) return status;
    bool target_exists = get_by_name(to, &rt) == 0;
    if (target_exists && !in_place) return DB_LOG_EXISTS;
    // Ids of different tables or layers cannot be compared, so both inputs must agree in kind,
    // layer and registration.
    const int kinds = DB_LOG_TARGET_TABLE | DB_LOG_TARGET_LAYER;
    if ((ra.flags & kinds) != (rb.flags & kinds) || ra.target_registration_id != rb.target_registration_id ||
        ra.logfile_registration_id != rb.logfile_registration_id)
      return GVB_INVALID_PARAM_VALUE;
    // Checked here because combine_text and combine_params treat every number other than 1 to 3 as
    // operation 4.
    if (operation < 1 || operation > 4) return GVB_INVALID_PARAM_VALUE;
    const std::string table_a = data_table(a.owner, a.database), table_b = data_table(b.owner, b.database);
    if (in_place) {
      // The result is built under a new data id of the named input and switched in by one UPDATE:
      // until then the input keeps its ids, and a failure leaves only orphans behind.
      int32_t id = 0;
      if (int status = draw_id(to.owner, &id); status != 0) return status;
      int status = run(with_values(combine_text(operation, data_table(to.owner, to.database), table_a, table_b),
                                   combine_params(operation, id, ra.logfile_data_id, rb.logfile_data_id)));
      // An empty result is valid: the switch still takes place, and the log file is then empty.
      if (status != 0 && status != DB_LOG_NOT_FOUND) return status;
      status = run("UPDATE " + logfiles_table(to.owner, to.database) + " SET logfile_data_id = ? WHERE logfile_id = ?",
                   {id, rt.logfile_id});
      if (status != 0) return status;
      rt.logfile_data_id = id;
      // Counts under the new data id, which the line above put into the record.
      if (int counted = count_data(module, rt, count); counted != 0) return counted;
      return *count;
    }
    // The new log file takes flags and target from the first input, which agrees with the second
    // on kind, layer and registration.
    LOGFILE record = ra;
    std::snprintf(record.logfile_name, sizeof record.logfile_name, "%s.%s", to.owner.c_str(), to.name.c_str());
    record.session_tag = 0;
    record.logfile_id = 0;
    record.logfile_data_id = 0;
    if (int status = create(module, &record); status != 0) return status;
    int status = run(with_values(combine_text(operation, data_table(to.owner, to.database), table_a, table_b),
                                 combine_params(operation, record.logfile_data_id, ra.logfile_data_id, rb.logfile_data_id)));
    // Inserting no row means an empty combination, so the new log file is kept.
    if (status == DB_LOG_NOT_FOUND) status = 0;
    if (status == 0) status = count_data(module, record, count);
    if (status != 0) {
      // The new log file goes again when filling or counting it failed, and the first error
      // survives the delete.
      DB_XERR saved = *db_instance_xerr();
      delete_log(module, record.logfile_name);
      *db_instance_xerr() = saved;
      *count = 0;
      return status;
    }
    // As in place, the answer is the number of ids; failures return their own status above.
    return *count;
  });
}

}  // extern "C"
