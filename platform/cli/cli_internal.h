// Handles and shared machinery of the CLI layer; not part of its public interface.
#ifndef GVB_CLI_INTERNAL_H
#define GVB_CLI_INTERNAL_H

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/rewrite/db2_rewrite.h"
#include "cli/sqlcli.h"

namespace gvbcli {

// PostgreSQL type ids the layer decodes itself (pg_type.h values).
enum : Oid {
  kBoolOid = 16, kByteaOid = 17, kNameOid = 19, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
  kTextOid = 25, kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701, kBpcharOid = 1042,
  kVarcharOid = 1043, kDateOid = 1082, kTimeOid = 1083, kTimestampOid = 1114,
  kTimestampTzOid = 1184, kNumericOid = 1700
};

struct PgResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::shared_ptr<PGresult>;
inline PgResult hold(PGresult* r) { return PgResult(r, PgResultFree()); }

// A statement's results read ahead of its FETCHes in flight, with their rows counted as they
// come and go, so that each rowset's call knows what is buffered without walking them (wide
// rows come a result per row).
class RowChunks {
 public:
  bool empty() const { return results_.empty(); }
  const PgResult& front() const { return results_.front(); }
  size_t rows() const { return rows_; }
  void push_back(PgResult r) {
    rows_ += static_cast<size_t>(PQntuples(r.get()));
    results_.push_back(std::move(r));
  }
  void pop_front() {
    rows_ -= static_cast<size_t>(PQntuples(results_.front().get()));
    results_.pop_front();
  }
  void clear() {
    results_.clear();
    rows_ = 0;
  }
  void assign(size_t count, const PgResult& r) {
    clear();
    for (size_t i = 0; i < count; ++i) push_back(r);
  }

 private:
  std::deque<PgResult> results_;
  size_t rows_ = 0;
};

// Native code of failures the layer itself detects.
constexpr int kLayerNative = -99999;

// The catalogue reads that describe result columns (nullability, table and type names), which
// every connection prepares once, for one table or type each, so that their plan is kept:
// planned anew for each described statement, they cost more than the statement's own prepare.
constexpr const char* kColumnCatalogStatement = "gvb_attrs";
constexpr const char* kColumnCatalogSql =
    "SELECT a.attrelid, a.attnum, a.attnotnull, c.relname, n.nspname FROM pg_attribute a "
    "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE a.attrelid = $1::oid AND a.attnum > 0";
constexpr const char* kTypeCatalogStatement = "gvb_types";
constexpr const char* kTypeCatalogSql =
    "SELECT t.oid, n.nspname, t.typname FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
    "WHERE t.oid = $1::oid";
// The server side's check of a kept statement with its result columns' facts, read for the
// tables it reads now (gvbcli.sql), prepared on a connection at its first use.
inline constexpr const char* kStatementCheckStatement = "gvb_check";
inline constexpr const char* kStatementCheckSql =
    "SELECT place, table_oid, column_number, not_null, table_name, schema_name "
    "FROM gvbcli.check_statement($1)";

struct DiagRecord {
  std::string state;
  int native = 0;
  std::string message;
};

// Diagnostics of a handle: the records of its last call and the SQLCA of its last statement.
struct Diagnostics {
  std::vector<DiagRecord> records;
  std::string dbms_state = "00000";
  int sqlcode = 0;
  long rows = 0;
  void clear() {
    records.clear();
    dbms_state = "00000";
    sqlcode = 0;
  }
  void add(std::string_view state, int native, std::string message) {
    records.push_back({std::string(state), native, std::move(message)});
  }
};

// DB2's view of a PostgreSQL failure.
struct MappedError {
  std::string cli_state;   // what SQLGetDiagRec reports
  std::string dbms_state;  // what the SQLCA reports
  int sqlcode;
};
// parameter_count: values bound to the statement (a value too long for its column is -302
// when it can have come from one, -433 when the statement's text holds it).
MappedError map_pg_error(std::string_view pg_state, StatementKind kind, int parameter_count = 0);
struct Dbc;
// Records a failed PostgreSQL result (or a broken connection) of the connection in the diagnostics.
void record_pg_failure(Diagnostics& diag, const PGresult* res, const Dbc* dbc, StatementKind kind,
                       int parameter_count = 0);
// Statement kind from the leading keywords of the text, when the rewriter leaves it open.
StatementKind classify_statement(std::string_view text);
bool has_for_update(std::string_view text);

enum class HandleTag : uint32_t { Env = 0x454e5631, Dbc = 0x44424331, Stmt = 0x53544d31, Dead = 0 };

struct Stmt;
struct CopyInFlight;  // a COPY whose rows are still going to the server (SQL_ATTR_COPY_ASYNC)
// Records a failed statement of the caller's: a broken foreign key is told apart by the
// constraint's rules in the catalogue (one more round trip, on that failure only).
void record_statement_failure(Stmt* s, const PGresult* res, int parameter_count);
struct Dbc;
struct KeptStatement;

struct Env {
  HandleTag tag = HandleTag::Env;
  Diagnostics diag;
  std::mutex mu;
  std::set<Dbc*> dbcs;
  SQLINTEGER odbc_version = 3;
};

struct ColumnDesc;

// Commands sent and awaited, counted for gvbcli_round_trips().
extern std::atomic<long> round_trips;

// One round trip on a connection in pipeline mode: queued commands, one Sync, all results.
class Pipeline {
 public:
  explicit Pipeline(PGconn* pg) : pg_(pg) {}
  void query(const std::string& sql, int nparams = 0, const Oid* types = nullptr,
             const char* const* values = nullptr, const int* lengths = nullptr, const int* formats = nullptr,
             int result_format = 0);
  void prepare(const std::string& name, const std::string& sql, int nparams, const Oid* types);
  void describe(const std::string& name);
  void execute(const std::string& name, int nparams, const char* const* values, const int* lengths,
               const int* formats, int result_format);
  int count() const { return sent_; }
  bool send_failed() const { return send_failed_; }
  // Sends the Sync and reads one result per command (the last one a command produced).
  std::vector<PgResult> finish();
  // The two halves of finish(), for a round trip whose results are read later.
  bool sync();
  static std::vector<PgResult> collect(PGconn* pg, int commands);

 private:
  void sent(int ok) {
    if (ok) ++sent_;
    else send_failed_ = true;
  }
  PGconn* pg_;
  int sent_ = 0;
  bool send_failed_ = false;
};

// A FETCH sent for a cursor whose results are still coming: [SAVEPOINT] [the rows statement's
// prepare] FETCH n [RELEASE], then the Sync. The statement's rows come in the order: its buffer, then its trips.
struct FetchTrip {
  Stmt* stmt = nullptr;
  int count = 0;             // rows asked for
  size_t prepares = 0;       // the rows-to-the-wire statement of this number is prepared first
  bool savepoint = false;
  int command = 0;           // the command whose results come next; the Sync after the last
  bool started = false;      // the FETCH's results have begun
  bool single_rows = false;  // read one result per row (wide rows)
  int rows = 0;              // rows of the FETCH so far
  PgResult failed;           // its first failure
  int sync_nulls = 0;
};

// How a round trip stands to the transaction.
enum class TxUse {
  Within,     // runs in whatever is open (prepare, catalogue reads, fetches)
  Statement,  // a statement of the caller's: opens a transaction when autocommit is off
  Query       // a query's cursor: opens a transaction in either mode (see Dbc::query_tx)
};

struct Dbc {
  HandleTag tag = HandleTag::Dbc;
  Diagnostics diag;
  Env* env = nullptr;
  std::recursive_mutex mu;
  PGconn* pg = nullptr;
  bool autocommit = true;
  bool in_tx = false;       // a transaction block is open on the server
  bool tx_changes = false;  // it has run something other than a query
  bool tx_lost = false;     // the server undid the transaction behind the caller's back
  // SQL_MODE_READ_ONLY: every transaction that the connection runs is opened read-only, so no
  // statement of the caller's writes, whatever settings an earlier statement changed.
  bool read_only = false;
  // Autocommit: the transaction that holds the open cursors of queries, so that no implicit
  // commit stores a whole result. It ends when the last of them closes, or before a
  // statement that needs a commit of its own.
  bool query_tx = false;
  // The database has the CLI's server side (gvbcli.open_rows, gvbcli.fetch_rows): a query's
  // cursor opens from its prepared statement's cached plan with its first rows in the same
  // call, and every FETCH sends its rows straight onto the wire; without it, a DECLARE is
  // planned at each execution and every FETCH copies its rows into a store on the server first.
  bool server_cursors = false;
  // The database has gvbcli.check_statement(text) (kStatementCheckSql), prepared once it is used.
  bool statement_check = false;
  bool statement_check_prepared = false;
  // Column definition lists whose rows-to-the-wire statement (gvb_rowsN, N from 1 on) is
  // prepared on the connection.
  std::map<std::string, size_t> rows_statements;
  size_t rows_statements_made = 0;
  // Schema-qualified names of the types the layer has no name of its own for, by oid.
  std::unordered_map<Oid, std::string> type_names;
  std::string database;
  std::string user;
  std::set<Stmt*> stmts;
  unsigned next_stmt_id = 1;
  std::vector<std::string> cleanup;  // CLOSE / DEALLOCATE sent ahead of the next statement
  SQL_AFTER_SEND after_send{};       // made once the next round trip of run() is sent
  SQL_END_CHECK end_check{};         // SQL_ATTR_END_CHECK
  bool end_told = true;              // end_check.ended was told of the last transaction's end
  // End checks prepared on this connection, the i-th as gvb_end<i>: a check's text repeats
  // from commit to commit, and is then neither parsed nor planned again.
  std::vector<std::string> end_checks;
  bool ends_held = false;            // SQL_ATTR_HOLD_ENDS
  int lock_wait = 0;                 // SQL_ATTR_LOCK_WAIT: seconds, 0 none
  // SQL_ATTR_LOCK_WAIT_LEFT: the statements' waits share one bound since it was set.
  bool lock_wait_shared = false;
  std::chrono::steady_clock::duration lock_wait_left{};
  // The session's lock_timeout in milliseconds as the CLI set it; -1 when unsure (a SET sent in
  // a transaction that ended or failed since may have been undone with it).
  long lock_timeout_in_force = -1;
  bool lock_timeout_set_in_tx = false;  // the open transaction set it: its rollback undoes that
  // The lock_timeout a statement sent now is to run under, and the SET that makes it so when the
  // setting in force is too far from it (else empty).
  std::string lock_timeout_change(long* wanted) const;
  // After a round trip that carried that SET: its outcome.
  void lock_timeout_changed(long wanted, bool done);
  // A round trip's start, for the shared bound: when it was sent, and the server's count of the
  // session's lock waits then (empty where the server reports none).
  struct RoundTripStart {
    std::chrono::steady_clock::time_point at;
    std::string lock_waits;
  };
  RoundTripStart round_trip_starts() const;
  // After the round trip: its time is spent from the shared bound where it waited for a lock.
  void lock_wait_spent(const RoundTripStart& start, bool failed);
  bool unit_marked = false;          // SQL_ATTR_UNIT_MARK: the savepoint gvb_mark stands
  bool held_commit_wanted = false;   // a procedure asked for an end while ends were held
  bool held_rollback_wanted = false;
  std::unordered_map<std::string, std::shared_ptr<const RewrittenSql>> rewrite_cache;
  // Server statements that no handle uses any more, by their text: a handle that prepares the
  // same text takes one over after a round trip that checks it still holds, without parsing or
  // planning it again. At most kKeptStatements; the one used longest ago is deallocated first.
  static constexpr size_t kKeptStatements = 64;
  std::unordered_map<std::string, std::shared_ptr<KeptStatement>> kept_statements;
  unsigned long kept_clock = 0;
  unsigned long server_statements_made = 0;  // server statement names: gvb_s1, gvb_s2, ...

  // FETCHes in flight, all of one statement (anything else settles them first).
  std::deque<FetchTrip> trips;
  bool recover_pending = false;  // a FETCH failed inside the transaction: its savepoint is to undo
  PgResult recover_failure;

  // A COPY in flight: read_trips (and so settle) waits for it first and leaves its outcome on
  // its statement.
  std::shared_ptr<CopyInFlight> copy;
  void finish_copy();

  // Sends a FETCH of `count` rows for the statement's cursor, read later.
  void send_fetch(Stmt* s, int count);
  // Queues a FETCH of `count` rows that the server side sends straight from the statement's
  // cursor (described columns needed), preparing its statement first where the connection
  // lacks it: returns whether it queued that prepare (one command before the FETCH).
  // Queues the server side's FETCH of the statement's cursor; the number of its statement when
  // that is prepared first, else 0.
  // Looks up in one round trip the names of the columns' types that are not known yet (none
  // when all are); a type whose look-up fails stays unnamed.
  void learn_type_names(const std::vector<ColumnDesc>& columns);
  size_t queue_rows_fetch(Pipeline& p, const Stmt* s, const std::string& column_list, int count);
  // Reads the FETCHes in flight into the statements' buffers: with `want`, until that
  // statement has rows there (or none come now); without, everything.
  void read_trips(Stmt* want);
  // Reads whatever is in flight, so that the connection is free for another command.
  void settle() { read_trips(nullptr); }
  // A result set closed: in autocommit, ends the query transaction once no cursor needs it.
  void after_cursor_closed();

  std::shared_ptr<const RewrittenSql> rewrite(std::string_view text);

  // Runs the commands that `fill` queues as one statement of the transaction: opens the
  // transaction first as `use` says, and wraps the commands in a savepoint when one is
  // open, so that a failure undoes only them (a deadlock or lock time-out undoes the whole
  // transaction, as DB2 does). Returns the results of the commands that `fill` queued; on
  // failure `failed` is the failing result (null for a broken connection), `failed_at` the
  // index of the failing command among those `fill` queued (else -1), and the results of
  // the commands before it are kept. `began` says whether this round trip opened the
  // transaction.
  struct Outcome {
    bool ok = false;
    std::vector<PgResult> results;
    PgResult failed;
    int failed_at = -1;
    bool began = false;
  };
  Outcome run(TxUse use, const std::function<void(Pipeline&)>& fill);
  SQLRETURN end_transaction(bool commit, Diagnostics& diag);
  // Tells end_check of the end of the open transaction, once.
  void tell_end(bool committed, const char* answer);
  // A statement's failure undid the unit of work (a deadlock, a lock time-out, rows refused for
  // void ids): it is rolled back whole, its cursors closed, a held end told it went, and
  // end_check told of the end with the failure's hint.
  void unit_undone(const PGresult* failure);
  // Closes the result sets that the end of the transaction closes.
  void close_cursors(bool commit);
  // After a CALL: a procedure may ask for the commit it cannot do itself inside the caller's
  // transaction block, through a reported setting (see kCommitWantedSetting).
  SQLRETURN after_call(Diagnostics& diag);
  SQLRETURN unit_mark(SQLULEN action, Diagnostics& diag);
  void sync_tx_state();

 private:
  void finish_trip(FetchTrip& t);
  void connection_lost();
  void recover_after_trips(bool for_fetch);
};

// The reported server setting through which a procedure asks for a commit after its CALL.
inline constexpr const char* kCommitWantedSetting = "gvb.commit_wanted";
// ... and a rollback (it wins over a commit asked in the same transaction).
inline constexpr const char* kRollbackWantedSetting = "gvb.rollback_wanted";

struct ColumnDesc {
  std::string name;
  Oid type = 0;
  int typmod = -1;
  Oid table = 0;
  int table_column = 0;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
  std::string type_name;   // DB2's name of the type
  std::string udt_name;    // schema.name of a type the layer does not know
  std::string table_name;
  std::string schema_name;
};

// The column definition list of a call that sends a cursor's rows as its own (gvbcli.open_rows,
// gvbcli.fetch_rows): one column per column of the cursor, of its type (the server refuses any
// other), named with its schema so that no type of the caller's path stands in for it. Empty
// when a column's type has no name known yet (Dbc::learn_type_names).
std::string rows_column_list(const std::vector<ColumnDesc>& columns,
                             const std::unordered_map<Oid, std::string>& type_names);

struct Binding {
  bool bound = false;
  SQLSMALLINT io = SQL_PARAM_INPUT;
  SQLSMALLINT c_type = 0;
  SQLSMALLINT sql_type = 0;
  SQLPOINTER value = nullptr;
  SQLLEN buffer_length = 0;
  SQLLEN* indicator = nullptr;
};

// Where a bound column's values go and how they are converted, kept in the statement from fetch
// to fetch while the bindings stay as they were (a row then costs no allocation).
struct ColumnSink;
using ColumnConvert = SQLRETURN (*)(const ColumnSink&, const PGresult*, int row, SQLULEN slot, Diagnostics&,
                                    std::string& scratch);
struct ColumnSink {
  int field = 0;
  Oid type = 0;
  SQLSMALLINT sql_type = 0;
  SQLSMALLINT c_type = 0;
  bool binary = false;
  char* value = nullptr;
  SQLLEN buffer_length = 0;
  SQLULEN stride = 0;
  char* indicator = nullptr;
  SQLULEN indicator_stride = 0;
  ColumnConvert convert = nullptr;
  SQLSMALLINT bound_c_type = 0;  // what the binding says, before SQL_C_DEFAULT is resolved
  SQLULEN row_bind_type = 0;

  void* at(SQLULEN slot) const { return value ? value + slot * stride : nullptr; }
  SQLLEN* indicator_at(SQLULEN slot) const {
    return indicator ? reinterpret_cast<SQLLEN*>(indicator + slot * indicator_stride) : nullptr;
  }
};

// A handle's server statement and what was learnt of it: what a kept statement holds for the
// next handle that prepares its text.
struct ServerStatement {
  std::string server_name;
  bool open_prepared = false;  // the server-side cursor opening, under server_name + "_o"
  std::vector<Oid> param_types;
  std::vector<ColumnDesc> columns;
  bool catalog_read = false;
  bool binary_rows = false;
  size_t rows_seen = 0;   // rows read and their wire bytes, for the size of a FETCH,
  size_t bytes_seen = 0;  // kept over the executions of one prepared statement
};

// The tag comes first in every handle, so that a handle of another kind is told apart.
struct StmtTag {
  HandleTag tag = HandleTag::Stmt;
};

struct Stmt : StmtTag, ServerStatement {
  Diagnostics diag;
  Dbc* dbc = nullptr;
  unsigned id = 0;

  // attributes
  SQLULEN row_array_size = 1;  // SQLFetch / SQLFetchScroll
  SQLULEN rowset_size = 1;     // SQLExtendedFetch
  SQLULEN row_bind_type = 0;
  SQLULEN* rows_fetched = nullptr;
  SQLUSMALLINT* row_status = nullptr;
  SQLULEN paramset_size = 1;
  SQLULEN param_bind_type = 0;
  SQLULEN* params_processed = nullptr;
  SQLUSMALLINT* param_status = nullptr;
  SQLULEN deferred_prepare = 1;
  bool insert_by_copy = false;  // SQL_ATTR_INSERT_BY_COPY
  bool copy_async = false;      // SQL_ATTR_COPY_ASYNC
  bool copy_arrays_held = false;  // SQL_COPY_ASYNC_ARRAYS_HELD: the rows made on the sender thread
  SQL_AFTER_SEND after_send{};  // SQL_ATTR_AFTER_SEND, for the next execution
  // An asynchronous COPY's state: 0 none, 1 sent (the connection's copy), 2 its outcome waits
  // for the statement's next execution.
  int copy_phase = 0;
  SQLRETURN copy_outcome = SQL_SUCCESS;
  Diagnostics copy_diag;  // the outcome's diagnostics, kept from call to call until answered
  SQLULEN copy_rows = 0;

  // the prepared statement
  std::shared_ptr<const RewrittenSql> sql;
  StatementKind kind = StatementKind::Other;
  bool prepared = false;
  bool server_prepared = false;  // under server_name
  bool declare_prepared = false; // the cursor declaration, under server_name + "_c"
  bool replanned = false;        // an execution prepared the statement again (once)
  bool is_query = false;         // runs on a cursor
  bool is_call = false;
  bool for_update = false;

  std::vector<Binding> params;
  std::vector<Binding> cols;

  // the open result
  bool result_open = false;
  bool cursor_on_server = false;   // sqlcur<id> exists on the server
  bool cursor_uncommitted = false; // declared in the open transaction
  bool server_done = false;        // no more rows on the server
  RowChunks chunks;                // rows read, ahead of those of the FETCHes in flight
  int chunk_pos = 0;               // next row of chunks.front()
  int fetch_size = 0;              // rows of the next FETCH
  bool discarding = false;         // closing: rows still in flight are dropped
  PgResult current_chunk;          // the row SQLGetData reads
  int current_row = -1;
  std::vector<ColumnSink> sinks;   // the bound columns of the last fetch
  std::vector<SQLLEN> getdata_offset;
  long row_count = -1;

  // A FETCH failed (null failure: the connection broke): reported once the rows before it
  // are read, even when the failure closed the result.
  bool fetch_failed = false;
  PgResult fetch_failure;

  std::string cursor_name() const { return "sqlcur" + std::to_string(id); }
  std::string fetch_text(int count) const;
  // Forgets the open result (the server's cursor is closed with the next round trip).
  void close_result();
  // Counts the wire size of a result's rows and sizes the next FETCH from it.
  void note_rows(const PGresult* res);
  // Its rows measured so far are wide: FETCHes of about 1 MB, read one result per row.
  bool wide_rows() const;
  // Rows of an execution's first FETCH: about as many wire bytes as a later FETCH, by the
  // rows of earlier executions, else by the described row width.
  int first_fetch_rows() const;
  int sized_fetch(size_t rows) const;  // rows, kept between the rowset and the largest FETCH
};

// A server statement kept by the connection for the next handle that prepares its text.
struct KeptStatement : ServerStatement {
  unsigned long last_used = 0;
};

// Value conversions between PostgreSQL values and C buffers.
struct CellTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // year 0 is 1 BC, -1 is 2 BC
  int64_t micro = 0;
  int infinite = 0;  // +1 or -1 for the server's infinity and -infinity
};
struct Cell {
  enum Kind { Null, Int, Real, Number, Text, Bytes, Date, Time, Timestamp } kind = Null;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
  CellTime t;
};
Cell read_cell(const PGresult* res, int row, int col, Oid type, bool binary, std::string& scratch);
// Appends two hex digits a byte (upper or lower case), the text forms of binary values.
void append_hex_digits(std::string& out, std::string_view bytes, bool upper);
// Stores a cell into a C buffer; offset is where SQLGetData continues. Adds 01004 on truncation.
SQLRETURN store_cell(const Cell& cell, SQLSMALLINT c_type, SQLSMALLINT sql_type, void* buffer,
                     SQLLEN buffer_length, SQLLEN* indicator, SQLLEN* offset, Diagnostics& diag);
bool decodes_binary(Oid type);
void describe_pg_type(ColumnDesc& col);
// Columns of the Spatial Extender's types (schema DB2GSE, names ST_...) describe as DB2
// describes them: SQL type BLOB, the type name in the type-name attribute. needs_user_type
// tells whether a column's type is one the layer does not know by its oid (then the
// catalogue read names it); describe_user_type applies the name once it is read.
bool needs_user_type(const ColumnDesc& col);
void describe_user_type(ColumnDesc& col);
// Whether rows of these columns can come in binary form: every column's type is one the layer
// decodes itself or a spatial type, whose binary form is its stored bytes (a user type's name
// not known yet is looked up, once per connection). In binary rows, a column of a type the
// layer does not decode itself is therefore a spatial one.
bool rows_decode_binary(Dbc* dbc, const std::vector<ColumnDesc>& columns);
// How a column's value fetched as `c_type` is read from its cell. A spatial value has two
// forms: its stored bytes (the binary form) and its text form, \x and the hex digits of those
// bytes. SQL_C_BINARY (also by default for a column described as a BLOB) gives the stored
// bytes, any other C type what it makes of the text form, in rows of either form.
enum class SpatialRead {
  AsItComes,    // not a spatial value, or already in the form the C type reads
  TextToBytes,  // rows in text form, fetched as its stored bytes
  BytesToText   // rows in binary form, fetched as anything but its stored bytes
};
SpatialRead spatial_read(Dbc* dbc, const ColumnDesc& col, bool binary_rows, SQLSMALLINT c_type);
// The cell in the form `read` says (in `scratch`, which the cell's value must not be in).
void read_spatial(Cell& cell, SpatialRead read, std::string& scratch);
SQLSMALLINT default_c_type(SQLSMALLINT sql_type);
SQLLEN c_type_size(SQLSMALLINT c_type);  // 0 for variable-length types

// Input parameter value: text or binary wire form for the server type.
struct ParamValue {
  bool null = false;
  bool binary = false;
  std::string data;
};
// A parameter array of more than one set of an INSERT of markers alone, run as one COPY of its
// rows: SQL_SUCCESS or SQL_ERROR (nothing written, the diagnostic on the statement); SQL_NO_DATA
// when the statement is not of that form (it runs as any other); SQL_STILL_EXECUTING when the
// statement's COPY is asynchronous and its rows are on their way.
SQLRETURN execute_as_copy(Stmt* s, SQLULEN rows);
// Whether the type is one of the spatial types (its name learned), whose binary form is the
// stored bytes.
bool is_spatial_type(const Dbc* dbc, Oid type);
// Per parameter of a prepared statement: bytes bound to a spatial type, which go as that
// binary form (as a COPY sends them), not as text.
std::vector<char> stored_form_params(Stmt* s);
// Row `row` of parameter `i` in that form: false with the diagnostic when it cannot be read.
bool stored_form_param(Stmt* s, size_t i, SQLULEN row, ParamValue& value);
// Reads row `row` of a bound parameter as a cell (kind Null for NULL); false with a diagnostic
// when the value cannot be read.
bool param_cell(const Binding& b, SQLULEN bind_type, SQLULEN row, Cell& cell, Diagnostics& diag);
// Reads row `row` of a bound parameter; false with a diagnostic when the value cannot be used.
bool encode_param(const Binding& b, SQLULEN bind_type, SQLULEN row, Oid server_type, ParamValue& out,
                  Diagnostics& diag);

// Element addresses of bound arrays (column-wise: by element size; row-wise: by bind type).
void* element_address(const Binding& b, SQLULEN bind_type, SQLULEN row);
SQLLEN* indicator_address(const Binding& b, SQLULEN bind_type, SQLULEN row);

// The statement's next rowset into its bound columns (SQLFetch, SQLFetchScroll, SQLExtendedFetch).
SQLRETURN fetch_rowset(Stmt* s, SQLULEN size, SQLULEN* fetched, SQLUSMALLINT* status);

// Round-trip helpers shared by the connection and the result path.
bool failed_status(const PgResult& r);
bool simple_round_trip(PGconn* pg, std::initializer_list<const char*> prepared_statements);
// A failure after which DB2 has rolled back the whole unit of work (SQLCODE -911); a lock wait
// that ran out of the connection's SQL_ATTR_LOCK_WAIT undoes its statement alone.
bool undoes_transaction(const Dbc* dbc, const PGresult* failed);
// Whether the failure is a lock wait that ran out of the connection's SQL_ATTR_LOCK_WAIT.
bool bounded_wait_ran_out(const Dbc* dbc, const PGresult* failed);

// Handle checks
Env* as_env(SQLHANDLE h);
Dbc* as_dbc(SQLHANDLE h);
Stmt* as_stmt(SQLHANDLE h);

// Copies a text into a caller's buffer with the CLI's truncation rule (01004).
SQLRETURN copy_out_text(std::string_view text, SQLCHAR* buffer, SQLLEN buffer_length, SQLSMALLINT* length16,
                        SQLINTEGER* length32, Diagnostics& diag);

}  // namespace gvbcli

#endif
