// The administrator's work on a user's log files: the user's two log-file tables
// (gvb_logfiles and gvb_logfile_data in the schema of the user's name) read and changed by fixed
// statements as their owner, after they are locked and checked as the versioned changes are
// (cli_owner_run.h). The administrator is no member of a user's role and holds no right on the
// user's schema; the log files' rules give it every user's log files all the same.
#include "cli/server/cli_cursor_server.h"
#include "cli/server/cli_owner_run.h"

extern "C" {
#include "catalog/namespace.h"
#include "funcapi.h"
#include "parser/scansup.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/tuplestore.h"

PGDLLEXPORT Datum gvbcli_logfiles_as_owner(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gvbcli_logfile_ids_as_owner(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gvbcli_change_logfile_as_owner(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_logfiles_as_owner);
PG_FUNCTION_INFO_V1(gvbcli_logfile_ids_as_owner);
PG_FUNCTION_INFO_V1(gvbcli_change_logfile_as_owner);
}  // extern "C"

namespace gvbclisrv {

namespace {

enum LogTable { kLogFiles = 0, kLogData = 1, kLogTables = 2 };
constexpr const char* kLogTableNames[kLogTables] = {"gvb_logfiles", "gvb_logfile_data"};

// The statements, {L} the owner's gvb_logfiles and {D} its gvb_logfile_data; the first table a
// statement names is the one it changes (for a change). $1 and on as each entry point binds them.
enum Statement {
  kRecords,       // $1 a name or null, $2 a registration or null
  kIds,           // $1 the data id
  kCreate = 101,  // $1 the name, $2 {L} by name, $3 registration, $4 flags, $5 tag, $6 pid, $7 start
  kDelete,        // $1 the name
  kAlter,         // $1 the log file's id, $2 its flags
  kEmpty,         // $1 the log file's id, $2 {L} by name
  kAppend,        // $1 the data id, $2 the ids
  kRemove,        // $1 the data id, $2 the ids
  kCount,         // $1 the data id
};

const char* statement_form(Statement s) {
  switch (s) {
    case kRecords:
      return "SELECT logfile_name, logfile_id, logfile_data_id, registration_id, flags, session_tag FROM {L} WHERE "
             "($1 IS NULL OR logfile_name = $1) AND ($2 IS NULL OR registration_id = $2) ORDER BY logfile_id";
    case kIds:
      return "SELECT DISTINCT gvb_row_id FROM {D} WHERE logfile_data_id = $1";
    case kCreate:
      return "INSERT INTO {L} (logfile_name, logfile_id, logfile_data_id, registration_id, flags, session_tag, "
             "session_pid, session_start) SELECT $1, n, n, $3, $4, $5, $6, $7 FROM (SELECT "
             "CAST(pg_catalog.nextval(pg_catalog.pg_get_serial_sequence($2, 'logfile_id')) AS INTEGER) AS n) AS drawn "
             "RETURNING logfile_id";
    case kDelete:
      return "WITH gone AS (DELETE FROM {L} WHERE logfile_name = $1 RETURNING logfile_data_id), ids AS (DELETE FROM "
             "{D} WHERE logfile_data_id IN (SELECT logfile_data_id FROM gone)) SELECT count(*) FROM gone";
    case kAlter:
      return "UPDATE {L} SET flags = $2 WHERE logfile_id = $1";
    case kEmpty:
      return "UPDATE {L} SET logfile_data_id = CAST(pg_catalog.nextval(pg_catalog.pg_get_serial_sequence($2, "
             "'logfile_id')) AS INTEGER) WHERE logfile_id = $1 RETURNING logfile_data_id";
    case kAppend:
      return "INSERT INTO {D} (logfile_data_id, gvb_row_id) SELECT $1, i FROM pg_catalog.unnest($2) AS i";
    case kRemove:
      return "UPDATE {D} SET logfile_data_id = -1 WHERE logfile_data_id = $1 AND gvb_row_id = ANY($2)";
    case kCount:
      return "SELECT count(DISTINCT gvb_row_id) FROM {D} WHERE logfile_data_id = $1";
  }
  return nullptr;
}

bool names(const char* form, LogTable t) { return strstr(form, t == kLogFiles ? "{L}" : "{D}") != nullptr; }

LogTable changed_log_table(const char* form) {
  const char* files = strstr(form, "{L}");
  const char* data = strstr(form, "{D}");
  return !data || (files && files < data) ? kLogFiles : kLogData;
}

// One call: the statement, the owner named, its values; filled once locked: the text, the tables.
struct LogCall {
  Statement statement;
  const char* owner;  // as the log file's name gives it
  int arguments;
  Oid types[7];
  Datum values[7];
  char nulls[7];
  // Filled by the run.
  Oid tables[kLogTables];
  Oid read[kLogTables];
  int count;
  Oid role;
  const char* text;
  const char* qualified_files;  // {L} as pg_get_serial_sequence reads it
};

// The owner's log-file tables the statement names, locked (the changed one for its change) and
// checked; they must be the named user's own and no superuser's.
void lock_log_tables(LogCall& c) {
  const char* form = statement_form(c.statement);
  char* schema = downcase_identifier(c.owner, static_cast<int>(strlen(c.owner)), false, false);
  const Oid role = get_role_oid(schema, true);
  const bool change = c.statement >= kCreate;
  c.count = 0;
  for (int t = 0; t < kLogTables; ++t) {
    c.tables[t] = InvalidOid;
    if (!names(form, static_cast<LogTable>(t))) continue;
    const LOCKMODE mode = change && changed_log_table(form) == t ? RowExclusiveLock : AccessShareLock;
    c.tables[t] = lock_table(schema, kLogTableNames[t], mode);
    c.read[c.count++] = c.tables[t];
    if (!OidIsValid(role) || owner_of(c.tables[t]) != role)
      ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                      errmsg("the log-file tables of schema %s are not its user's own", quote_identifier(schema))));
  }
  if (superuser_arg(role))
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("the log files of a superuser are not changed")));
  c.role = role;
  lock_and_check_reach(c.read, c.count, kUnshownEdges, role);
  StringInfoData text;
  initStringInfo(&text);
  for (const char* p = form; *p;) {
    if (p[0] == '{' && (p[1] == 'L' || p[1] == 'D') && p[2] == '}') {
      const Oid table = c.tables[p[1] == 'L' ? kLogFiles : kLogData];
      appendStringInfoString(&text, quote_qualified_identifier(schema, get_rel_name(table)));
      p += 3;
    } else {
      appendStringInfoChar(&text, *p++);
    }
  }
  c.text = text.data;
  c.qualified_files = quote_qualified_identifier(schema, kLogTableNames[kLogFiles]);
}

void run_log_statement(void* argument) {
  LogCall& c = *static_cast<LogCall*>(argument);
  // The statements that draw an id name the log-file table by its text as their $2.
  if (c.statement == kCreate || c.statement == kEmpty) {
    c.types[1] = TEXTOID;
    c.values[1] = CStringGetTextDatum(c.qualified_files);
    c.nulls[1] = ' ';
  }
  run_checked(c.text, c.read, c.count, c.role, c.arguments, c.types, c.values, c.nulls, c.statement < kCreate);
}

void run_log_call(void* argument) {
  LogCall& c = *static_cast<LogCall*>(argument);
  lock_log_tables(c);
  as_owner(c.role, c.tables[changed_log_table(statement_form(c.statement))], run_log_statement, &c);
}

// The call's statement run as the owner of the log-file tables; SPI's result stays for the
// caller, who finishes SPI.
void run_as_owner(LogCall& c) {
  if (SPI_connect() != SPI_OK_CONNECT)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("the log-file routine could not connect to SPI")));
  run_bounded(run_log_call, &c);
}

// The call of the routine, its caller checked and the owner (the argument given) read.
LogCall log_call(FunctionCallInfo fcinfo, Statement statement, const char* routine, int owner_argument) {
  require_administrator(routine);
  if (PG_ARGISNULL(owner_argument))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("the log files' owner must not be null")));
  LogCall c = {};
  c.statement = statement;
  c.owner = text_to_cstring(PG_GETARG_TEXT_PP(owner_argument));
  if (!*c.owner || strlen(c.owner) >= NAMEDATALEN)
    ereport(ERROR, (errcode(ERRCODE_INVALID_NAME), errmsg("\"%s\" names no user", c.owner)));
  return c;
}

void bind(LogCall& c, int position, Oid type, FunctionCallInfo fcinfo, int argument) {
  c.types[position] = type;
  c.nulls[position] = PG_ARGISNULL(argument) ? 'n' : ' ';
  c.values[position] = PG_ARGISNULL(argument) ? Datum(0) : PG_GETARG_DATUM(argument);
  if (c.arguments < position + 1) c.arguments = position + 1;
}

// The rows of SPI's last result into the call's tuplestore.
void hand_out_rows(FunctionCallInfo fcinfo) {
  InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
  ReturnSetInfo* set = reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo);
  const int columns = set->setDesc->natts;
  Datum values[6];
  bool nulls[6];
  for (uint64 row = 0; row < SPI_processed; ++row) {
    for (int i = 0; i < columns && i < 6; ++i)
      values[i] = SPI_getbinval(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, i + 1, &nulls[i]);
    tuplestore_putvalues(set->setResult, set->setDesc, values, nulls);
  }
}

// A read of the owner's log files: its rows handed out.
Datum rows_as_owner(FunctionCallInfo fcinfo, LogCall& c) {
  run_as_owner(c);
  hand_out_rows(fcinfo);
  SPI_finish();
  return Datum(0);
}

}  // namespace

}  // namespace gvbclisrv

using namespace gvbclisrv;

// gvbcli.logfiles_as_owner(owner, logfile_name, registration): the owner's log-file records, all
// of them, the one of that name, or those of that registration; the administrator's alone.
extern "C" Datum gvbcli_logfiles_as_owner(PG_FUNCTION_ARGS) {
  LogCall c = log_call(fcinfo, kRecords, "logfiles_as_owner", 0);
  bind(c, 0, TEXTOID, fcinfo, 1);
  bind(c, 1, INT4OID, fcinfo, 2);
  return rows_as_owner(fcinfo, c);
}

// gvbcli.logfile_ids_as_owner(owner, data_id): the distinct row ids of one of the owner's log files.
extern "C" Datum gvbcli_logfile_ids_as_owner(PG_FUNCTION_ARGS) {
  LogCall c = log_call(fcinfo, kIds, "logfile_ids_as_owner", 0);
  if (PG_ARGISNULL(1)) ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("the data id must not be null")));
  bind(c, 0, INT4OID, fcinfo, 1);
  return rows_as_owner(fcinfo, c);
}

// gvbcli.change_logfile_as_owner(form, owner, logfile_name, arguments, ids): one change of the
// owner's log files (1 create, 2 delete, 3 alter the flags, 4 empty, 5 append ids, 6 remove ids,
// 7 count the ids) with the values as arguments; the new id (create, empty), the rows changed or
// the count. The administrator's alone.
extern "C" Datum gvbcli_change_logfile_as_owner(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(0)) ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("form must not be null")));
  const int form = PG_GETARG_INT32(0);
  if (form < 1 || form > kCount - kCreate + 1)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("no log-file change of form %d", form)));
  const Statement statement = static_cast<Statement>(kCreate + form - 1);
  LogCall c = log_call(fcinfo, statement, "change_logfile_as_owner", 1);
  // The values: the name and up to five integers (bigint for a start time), then the ids.
  int64 numbers[5] = {0, 0, 0, 0, 0};
  int given = 0;
  if (!PG_ARGISNULL(3)) {
    ArrayType* array = PG_GETARG_ARRAYTYPE_P(3);
    Datum* items = nullptr;
    bool* item_nulls = nullptr;
    deconstruct_array(array, INT8OID, sizeof(int64), true, TYPALIGN_DOUBLE, &items, &item_nulls, &given);
    for (int i = 0; i < given && i < 5; ++i) numbers[i] = item_nulls[i] ? 0 : DatumGetInt64(items[i]);
  }
  auto integer = [&](int position, int64 value) {
    c.types[position] = INT4OID;
    c.values[position] = Int32GetDatum(static_cast<int32>(value));
    c.nulls[position] = ' ';
    if (c.arguments < position + 1) c.arguments = position + 1;
  };
  auto name = [&](int position) {
    if (PG_ARGISNULL(2))
      ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("the log file's name must not be null")));
    c.types[position] = TEXTOID;
    c.values[position] = PG_GETARG_DATUM(2);
    c.nulls[position] = ' ';
    if (c.arguments < position + 1) c.arguments = position + 1;
  };
  switch (statement) {
    case kCreate:
      name(0);
      c.arguments = 7;  // $2 is filled once the table is known
      integer(2, numbers[1]);
      integer(3, numbers[0]);
      integer(4, numbers[2]);
      integer(5, numbers[3]);
      c.types[6] = INT8OID;
      c.values[6] = Int64GetDatum(numbers[4]);
      c.nulls[6] = ' ';
      break;
    case kDelete:
      name(0);
      break;
    case kAlter:
      integer(0, numbers[0]);
      integer(1, numbers[1]);
      break;
    case kEmpty:
      integer(0, numbers[0]);
      c.arguments = 2;
      break;
    case kAppend:
    case kRemove:
      integer(0, numbers[0]);
      c.types[1] = INT4ARRAYOID;
      c.nulls[1] = PG_ARGISNULL(4) ? 'n' : ' ';
      c.values[1] = PG_ARGISNULL(4) ? Datum(0) : PG_GETARG_DATUM(4);
      c.arguments = 2;
      break;
    default:
      integer(0, numbers[0]);
      break;
  }
  run_as_owner(c);
  int64 result = static_cast<int64>(SPI_processed);
  if (SPI_processed == 1 && SPI_tuptable && (statement == kCreate || statement == kEmpty || statement == kDelete ||
                                             statement == kCount)) {
    bool null = false;
    const Datum value = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &null);
    const Oid type = SPI_gettypeid(SPI_tuptable->tupdesc, 1);
    result = null ? 0 : type == INT8OID ? DatumGetInt64(value) : DatumGetInt32(value);
  }
  SPI_finish();
  PG_RETURN_INT64(result);
}
