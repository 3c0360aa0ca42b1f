// Column statistics and distinct values over an SQL construct, and the emptying of a layer's
// spatial column.
//
// Construct tables and the column stand in the text, so each must be an identifier ("table
// alias" forms included); the where clause is SQL by purpose. A multiversioned table of a
// stream in a state (with or without a log file) is read through its derived state table
// alone, under the table's own name, so the caller's where clause still names it and no cross
// product with the plain table arises.
#include "svrsys/layer/layer_column_stats.h"

#include <strings.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_stats.h"
#include "system/gvb_status.h"

// Computes a column's aggregates and its distinct values with two separate queries that share one
// builder for the FROM and WHERE parts. db_table_stats_query gathers the request into an Inputs
// record, and stats_prepare turns a select list plus that record into a prepared statement. The
// aggregate row is fetched straight into the caller's GV_COLUMN_STATS, while the distinct query
// reads the sorted column in blocks and folds runs of equal values into counted entries. CLI
// failures leave their diagnostic in the instance's extended error and become a status chosen by
// SQLSTATE. Emptying a spatial column is independent of this and builds UPDATE statements.
static_assert(sizeof(GV_DISTINCT_VALUE) == 48, "a distinct value entry is 48 bytes");

namespace {

// Target size of one fetch buffer. The fixed row counts in choose_binding follow from it: 5000
// four-byte integers, 2500 doubles and 1250 sixteen-byte timestamps each fill 20000 bytes, and
// 3333 six-byte dates or times fill 19998.
constexpr int kFetchBytes = 20000;
// Bit in a log file's flags: when set, its ids are compared with GV_ROW_ID, otherwise with the
// registration's own row id column.
constexpr int32_t kLogfileOfLayer = 4;
// Bit in a registration's object_flags: when set, the rows may also live in an adds table, which
// then needs its own update.
constexpr int32_t kRegistrationMultiversioned = 8;

bool state_of(const DB_CLI_ERROR& record, std::initializer_list<const char*> states) {
  for (const char* s : states)
    if (strcasecmp(record.sqlstate, s) == 0) return true;
  return false;
}

// Stores the statement's diagnostic as the instance's extended error and drops it.
DB_CLI_ERROR fail_statement(SQLHSTMT* statement, SQLRETURN rc) {
  // The diagnostic belongs to the statement handle, so it has to be read before the handle is
  // freed. The returned copy lets the caller still choose a status from its SQLSTATE.
  DB_CLI_ERROR record = db_get_diag_rec(statement && *statement ? statement : nullptr, rc);
  db_set_instance_xerr(record);
  db_free_stmt(statement);
  return record;
}

// Warnings count as success, but SQL_NO_DATA does not, so code that fetches has to test for the
// end of the rows separately.
bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }


// The pointers are borrowed. The where member points into a string local to db_table_stats_query,
// so a record must not outlive that call. The column is an empty string, not null, when the caller
// named none.
struct Inputs {
  DB_INSTANCE* instance;
  const char* column;
  const GV_SQL_CONSTRUCT* construct;
  const DB_STATE_QUERY* state_query;
  const LOGFILE* logfile;
  const char* where;  // without a leading WHERE, or null
  std::string user;
};

// A zeroed record, as DB_table_calculate_stats passes, fails on its kind, and all tables are then
// read as plain ones.
bool state_query_in_force(const DB_STATE_QUERY* q) { return q && q->kind != 0 && q->tables && q->table_count > 0; }

// Completes the text with its FROM list, where clause, log-file join and (for distinct values)
// the order, and prepares it.
int stats_prepare(const Inputs& in, std::string text, bool ordered, SQLHSTMT* statement) {
  text += " from ";
  std::string logfile_owner;
  if (in.logfile) {
    char database[32] = "", owner[32] = "", table[160] = "";
    db_parse_table_name(in.instance, in.logfile->logfile_name, in.user.c_str(), database, owner, table);
    if (int status = DB_check_identifier(in.instance, owner)) return status;
    logfile_owner = owner;
    // DISTINCT keeps the join from multiplying rows: if the log file listed row id 7 twice, row 7
    // would otherwise be joined twice and counted twice. The trailing comma and blank are trimmed
    // further down if no table follows.
    text += " (SELECT DISTINCT gvb_row_id FROM " + logfile_owner + ".GVB_LOGFILE_DATA WHERE " + logfile_owner +
            ".GVB_LOGFILE_DATA.logfile_data_id = " + std::to_string(in.logfile->logfile_data_id) + ") LF_, ";
  }
  const bool versioned = state_query_in_force(in.state_query);
  std::string logfile_table_alias;  // the derived table standing for the log file's table
  for (int32_t i = 0; in.construct && i < in.construct->num_tables; ++i) {
    const char* written = in.construct->tables[i];
    std::string name, alias;
    if (int status = db_split_table_alias(in.instance, written, &name, &alias)) return status;
    LAYER* layer = nullptr;
    // The look-up finds out whether the table is a layer. A spatial column has no aggregates or
    // sortable values, so the request is refused here, before any SQL is sent. DB_LAYER_MISSING
    // only means an ordinary table and is not an error; other failures end the call.
    int status = DB_layer_get_info_by_table_name(in.instance, nullptr, name.c_str(), nullptr, in.user.c_str(), &layer);
    if (status == 0) {
      if (db_column_name_matches(in.instance, in.column, in.user.c_str(), layer->database_name, layer->owner,
                                 layer->table_name, layer->spatial_column))
        return GV_STATS_NOT_NUMERIC;
    } else if (status != DB_LAYER_MISSING) {
      return status;
    }
    int32_t entry = -1;
    // Construct and state query are matched by position: table i of one is table i of the other. A
    // registration id of 0, or a position past the state query's count, leaves the table in the
    // text as the caller wrote it.
    if (versioned && i < in.state_query->table_count && in.state_query->tables[i].registration_id != 0) entry = i;
    if (entry < 0) {
      text += std::string(" ") + written + ",";
      continue;
    }
    // The derived table alone, under the name the where clause uses.
    DB_STATE_QUERY query = *in.state_query;
    // The table entries are copied because the alias is written into one of them below, and the
    // caller's state query must stay unchanged.
    std::vector<DB_STATE_QUERY_TABLE> tables(query.tables, query.tables + query.table_count);
    // For "owner.roads r" the derived table is named r; for "owner.roads" it is named roads, so a
    // condition such as roads.kind = 1 still resolves.
    std::string as = alias.empty() ? std::string(db_name_last_part(name.c_str())) : alias;
    std::snprintf(tables[entry].alias, sizeof tables[entry].alias, "%s", as.c_str());
    query.tables = tables.data();
    char* derived = nullptr;
    status = db_sql_generate_state_query(in.instance, &query, name.c_str(), in.user.c_str(), entry, 0, &derived,
                                         nullptr, nullptr);
    if (status == 0) text += std::string(" ") + derived + ",";
    // Freed before the status is tested, so the text is released on the failure path too.
    std::free(derived);
    if (status != 0) return status;
    // Remembered because the log-file join has to name the derived table: the plain table is not
    // in the FROM list once its derived form stands there.
    if (in.logfile && db_table_name_matches(in.instance, name.c_str(), in.logfile->registration.database_name,
                                            in.logfile->registration.owner, in.logfile->registration.table_name))
      logfile_table_alias = as;
  }
  // Each table adds a trailing comma, so " a, b," loses its last character. With a log file and no
  // tables the list ends in comma and blank instead, and two characters go.
  if (!text.empty() && text.back() == ',') text.pop_back();
  else if (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
  if (in.where) text += std::string(" where ") + in.where;
  if (in.logfile) {
    const REGISTRATION& r = in.logfile->registration;
    const char* rowid = (in.logfile->flags & kLogfileOfLayer) ? "GV_ROW_ID" : r.rowid_column;
    if (int status = DB_check_identifier(in.instance, rowid)) return status;
    text += in.where ? " and " : " where ";
    if (!logfile_table_alias.empty()) {
      text += " LF_.gvb_row_id = " + logfile_table_alias + "." + rowid + " ";
    } else {
      for (const char* part : {r.owner, r.table_name})
        if (int status = DB_check_identifier(in.instance, part)) return status;
      text += std::string(" LF_.gvb_row_id = ") + r.owner + "." + r.table_name + "." + rowid + " ";
    }
  }
  // The distinct-value loop compares a row only with the one before it, so equal values must
  // arrive next to each other. The sort also gives the entries their ascending order.
  if (ordered) text += std::string(" order by ") + in.column;

  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), statement);
  if (ok(rc)) rc = SQLPrepare(*statement, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (ok(rc)) return 0;
  DB_CLI_ERROR record = fail_statement(statement, rc);
  // The first group is a syntax error, followed by a missing table and a missing column. The group
  // after those covers type trouble together with the general state HY000, and is reported as a
  // column that cannot be aggregated. Anything else is a plain DBMS error.
  if (state_of(record, {"37000", "42601"})) return DB_INVALID_SQL;
  if (state_of(record, {"42S02"})) return DB_TABLE_NOEXIST;
  if (state_of(record, {"42S22"})) return DB_COLUMN_NOEXIST;
  if (state_of(record, {"HY003", "HY000", "42884", "42883", "42907", "22005"})) return GV_STATS_NOT_NUMERIC;
  return GVB_DBMS_ERROR;
}

// ---- distinct values ----

struct Binding {
  int32_t value_type = 0;
  SQLSMALLINT c_type = 0;
  SQLLEN width = 0;  // bytes per row
  // Rows per fetch. It sizes the value buffer (width times rows) and the indicator array, and is
  // also set as the statement's rowset size; the three must agree.
  SQLULEN rows = 0;
};

// Maps the column's SQL type to the entry type the caller sees and the C type the CLI converts to.
// Types not listed have no distinct values, and the record is then left at its defaults.
int choose_binding(SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits, Binding* b) {
  switch (sql_type) {
    // BIGINT is fetched as text because the entry's integer has only 32 bits, and a double cannot
    // hold every 64-bit integer exactly.
    case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR: case SQL_BIGINT:
      *b = {GV_DISTINCT_STRING, SQL_C_CHAR, static_cast<SQLLEN>(size + 1), 0};
      // The extra byte is for the terminator. A column of size 30 takes 31 bytes a row, giving
      // 20000 / 31 = 645 rows per fetch; a size of 32000 gives 0, which is raised to 1 so that
      // wide columns are read row by row.
      b->rows = kFetchBytes / (size + 1);
      if (b->rows == 0) b->rows = 1;
      return 0;
    case SQL_DATE: case SQL_TYPE_DATE:
      *b = {GV_DISTINCT_DATE, SQL_C_DATE, sizeof(DATE_STRUCT), 3333};
      return 0;
    case SQL_TIME: case SQL_TYPE_TIME:
      *b = {GV_DISTINCT_DATE, SQL_C_TIME, sizeof(TIME_STRUCT), 3333};
      return 0;
    case SQL_TIMESTAMP: case SQL_TYPE_TIMESTAMP:
      *b = {GV_DISTINCT_DATE, SQL_C_TIMESTAMP, sizeof(TIMESTAMP_STRUCT), 1250};
      return 0;
    case SQL_INTEGER: case SQL_SMALLINT: case SQL_FLOAT: case SQL_DOUBLE:
      // An INTEGER of size 10 without decimals fits an int32, whose largest value, 2147483647, has
      // ten digits. A DOUBLE described with size 53 fails the test and falls through to the double
      // binding.
      if (size <= 10 && digits == 0) {
        *b = {GV_DISTINCT_INTEGER, SQL_C_LONG, sizeof(int32_t), 5000};
        return 0;
      }
      [[fallthrough]];
    case SQL_DECIMAL: case SQL_NUMERIC: case SQL_REAL:
      *b = {GV_DISTINCT_DOUBLE, SQL_C_DOUBLE, sizeof(double), 2500};
      return 0;
    default:
      return GV_STATS_NO_DISTINCT;
  }
}

// The nine fields are copied one by one because the entry promises a fixed order of int32 values,
// while the member order and extra members of struct tm differ between platforms.
void put_time(GV_DISTINCT_VALUE* entry, const void* cli_value, SQLSMALLINT c_type) {
  struct tm t {};
  db_cli_date_to_tm(cli_value, &t, c_type);
  const int fields[9] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
  for (int i = 0; i < 9; ++i) entry->value.time[i] = fields[i];
}

// Appends one entry with count 1 (string values go into their block's allocation).
int append_entry(GV_DISTINCT_VALUES* values, size_t column_size, const unsigned char* value, SQLSMALLINT c_type) {
  // True at counts 0, 50, 100 and so on, when the last block is full. Moving the entries is
  // harmless to string values, since their characters live in separate allocations that realloc
  // does not touch.
  if (values->count % GV_DISTINCT_BLOCK == 0) {
    auto* grown = static_cast<GV_DISTINCT_VALUE*>(
        std::realloc(values->entries, sizeof(GV_DISTINCT_VALUE) * (values->count + GV_DISTINCT_BLOCK)));
    // A failed realloc leaves the old array valid and still held in values, so the caller can free
    // everything collected so far.
    if (!grown) return GVB_SERVER_NO_MEMORY;
    values->entries = grown;
  }
  GV_DISTINCT_VALUE* entry = &values->entries[values->count];
  *entry = GV_DISTINCT_VALUE{};
  entry->count = 1;
  switch (values->value_type) {
    case GV_DISTINCT_INTEGER: std::memcpy(&entry->value.integer, value, sizeof(int32_t)); break;
    case GV_DISTINCT_DOUBLE: std::memcpy(&entry->value.real, value, sizeof(double)); break;
    case GV_DISTINCT_DATE: put_time(entry, value, c_type); break;
    default: {
      // String slots are found by arithmetic. With column size 10 and count 53, in_block is 3, the
      // block's start is read from entry 50, and the new text begins at 3 * 11 = 33 bytes into it.
      int32_t in_block = values->count % GV_DISTINCT_BLOCK;
      char* block;
      if (in_block == 0) {
        block = static_cast<char*>(std::calloc(GV_DISTINCT_BLOCK, column_size + 1));
        if (!block) return GVB_SERVER_NO_MEMORY;
      } else {
        block = values->entries[values->count - in_block].value.text;
      }
      entry->value.text = block + in_block * (column_size + 1);
      // Copies the full column size, including whatever follows the CLI's terminator. The source
      // row is one byte wider than that, so the read stays inside it.
      std::memcpy(entry->value.text, value, column_size);
      entry->value.text[column_size] = '\0';
    }
  }
  // Raised last: after a failure above, the count covers only complete entries, which is what
  // GV_free_distinct_values walks.
  ++values->count;
  return 0;
}

bool same_value(const Binding& b, size_t column_size, const unsigned char* a, const unsigned char* c) {
  switch (b.value_type) {
    case GV_DISTINCT_DOUBLE: {
      double x, y;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, c, sizeof y);
      // Neither smaller nor greater means equal. Unlike a byte comparison, this puts -0.0 and 0.0
      // into one entry.
      return !(x < y) && !(x > y);
    }
    // The comparison stops at the terminator, so bytes left in the row buffer by an earlier,
    // longer value do not make equal strings differ.
    case GV_DISTINCT_STRING: return std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(c),
                                                 column_size) == 0;
    default: return std::memcmp(a, c, static_cast<size_t>(b.width)) == 0;
  }
}

int distinct_failure(SQLHSTMT* statement, SQLRETURN rc) {
  DB_CLI_ERROR record = fail_statement(statement, rc);
  if (state_of(record, {"42S22", "HY000", "22005"})) return GV_STATS_NO_DISTINCT;
  if (state_of(record, {"37000"})) return DB_INVALID_SQL;
  return GVB_DBMS_ERROR;
}

int db_table_distinct_values(const Inputs& in, int32_t limit, int32_t* column_size, GV_DISTINCT_VALUES* values) {
  if (!in.column || !in.column[0]) return DB_COLUMN_NOEXIST;
  DbStatement statement;
  int status = stats_prepare(in, std::string("select ") + in.column + " ", true, &statement.handle);
  // The shared builder reports an unsuitable column in terms of aggregates; here it is turned into
  // the matching status for distinct values.
  if (status == GV_STATS_NOT_NUMERIC) return GV_STATS_NO_DISTINCT;
  if (status != 0) return status;
  SQLRETURN rc = SQLExecute(statement.handle);
  if (!ok(rc)) return distinct_failure(&statement.handle, rc);

  SQLCHAR name[130];
  SQLSMALLINT name_length = 0, sql_type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  rc = SQLDescribeCol(statement.handle, 1, name, sizeof name, &name_length, &sql_type, &size, &digits, &nullable);
  if (!ok(rc)) return distinct_failure(&statement.handle, rc);
  Binding b;
  // On an unsupported type the values record keeps type 0 and no entries, so freeing it later is
  // still correct.
  if (int chosen = choose_binding(sql_type, size, digits, &b)) return chosen;
  values->value_type = b.value_type;
  *column_size = static_cast<int32_t>(size);

  std::vector<unsigned char> buffer(static_cast<size_t>(b.width) * b.rows);
  std::vector<SQLLEN> indicators(b.rows);
  // The driver writes up to this many values and indicators on each fetch, so it must not exceed
  // the rows that the two arrays were sized for.
  rc = SQLSetStmtAttr(statement.handle, SQL_ATTR_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(b.rows), 0);
  if (ok(rc)) rc = SQLBindCol(statement.handle, 1, b.c_type, buffer.data(), b.width, indicators.data());
  if (!ok(rc)) return distinct_failure(&statement.handle, rc);

  // The comparison value starts as the type's greatest value; the first value opens an entry
  // whatever it is.
  std::vector<unsigned char> last(static_cast<size_t>(b.width), 0);
  // While this is set no comparison is made. Without it, a first value of integer 0 or an empty
  // string would match the zero-filled buffer and raise the count of an entry that does not exist.
  bool first = true;
  while (true) {
    SQLULEN fetched = 0;
    std::vector<SQLUSMALLINT> row_status(b.rows);
    rc = SQLExtendedFetch(statement.handle, SQL_FETCH_NEXT, 0, &fetched, row_status.data());
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) return distinct_failure(&statement.handle, rc);
    if (fetched == 0) break;
    // The last block is usually short. Rows beyond fetched still hold values of the previous block
    // and must not be read.
    for (SQLULEN row = 0; row < fetched; ++row) {
      // NULL rows neither open an entry nor add to a count, so the counts can sum to less than
      // count(*).
      if (indicators[row] == SQL_NULL_DATA) continue;
      const unsigned char* value = buffer.data() + row * b.width;
      if (!first && same_value(b, size, value, last.data())) {
        ++values->entries[values->count - 1].count;
        continue;
      }
      // The limit only bites when one more value would be needed. With limit 3, the rows a, a, b,
      // c end normally with counts 2, 1, 1; a following d returns the warning with those three
      // entries intact.
      if (limit > 0 && values->count >= limit) return GV_STATS_DISTINCT_LIMIT;
      if (int appended = append_entry(values, size, value, b.c_type)) return appended;
      // A copy is needed, not a pointer, because the next fetch overwrites the row buffer while
      // the run of equal values may continue into the next block.
      std::memcpy(last.data(), value, static_cast<size_t>(b.width));
      first = false;
    }
  }
  return 0;
}

// A clause of nothing but white space counts as none; otherwise the text would end in a WHERE
// without a condition.
std::string skip_where(const char* where) {
  const char* rest = where ? db_sql_skip_where(where) : nullptr;
  if (!rest) return "";
  std::string text(rest);
  return text.find_first_not_of(" \t\r\n") == std::string::npos ? "" : text;
}

}  // namespace

extern "C" {

void GV_free_distinct_values(GV_DISTINCT_VALUES* values) {
  if (!values) return;
  // String characters are owned per block, through the text pointer of entries 0, 50, 100 and so
  // on. Those pointers sit in the entries array, so they have to be freed before it.
  if (values->value_type == GV_DISTINCT_STRING)
    for (int32_t i = 0; i < values->count; i += GV_DISTINCT_BLOCK) std::free(values->entries[i].value.text);
  std::free(values->entries);
  std::free(values);
}

// Aggregates come first, and distinct values only if their flag is set. On a failure of the
// distinct part, the aggregates already fetched stay in stats. The caller owns
// stats->distinct_values when it is set, also with the limit warning.
int db_table_stats_query(void* context, const char* column, int32_t flags, const GV_SQL_CONSTRUCT* construct,
                         const DB_STATE_QUERY* state_query, const LOGFILE* logfile, int32_t limit,
                         int32_t* column_size, GV_COLUMN_STATS* stats) {
  db_clear_instance_xerr();
  *stats = GV_COLUMN_STATS{};
  auto* instance = static_cast<DB_INSTANCE*>(context);
  char user[130] = "";
  db_get_current_user(user);
  std::string where = skip_where(construct ? construct->where_clause : nullptr);
  Inputs in{instance, column ? column : "", construct, state_query, logfile, where.empty() ? nullptr : where.c_str(),
            user};
  // An empty column is accepted at this point because a plain row count needs none; the other
  // statistics reject it later.
  if (in.column[0])
    if (int status = DB_check_identifier(instance, in.column)) return status;

  std::string text = "select ";
  bool numeric = false;
  // The order of this table fixes the order of the select list and of targets, and the binding
  // loop relies on the two running in step.
  const std::pair<int32_t, const char*> functions[] = {
      {GV_STATS_MIN, "min"}, {GV_STATS_AVG, "avg"}, {GV_STATS_MAX, "max"}, {GV_STATS_STDDEV, "stddev"}};
  std::vector<double*> targets;
  for (const auto& [flag, function] : functions) {
    if (!(flags & flag)) continue;
    numeric = true;
    if (!in.column[0]) continue;
    text += std::string(" ") + function + " (" + in.column + "),";
    targets.push_back(flag == GV_STATS_MIN ? &stats->min
                      : flag == GV_STATS_AVG ? &stats->avg
                      : flag == GV_STATS_MAX ? &stats->max
                                             : &stats->stddev);
  }
  if (flags & GV_STATS_COUNT) text += "count(*),";
  if (numeric && !in.column[0]) return DB_COLUMN_NOEXIST;

  // The flags for maximum and count give "select  max (c),count(*)" once the last comma is
  // dropped. If only distinct values are wanted, the text is still bare and no aggregate query
  // runs.
  if (text != "select ") {
    text.pop_back();
    DbStatement statement;
    if (int status = stats_prepare(in, text, false, &statement.handle)) return status;
    // One indicator more than there are targets, for count(*), which is bound after them.
    std::vector<SQLLEN> indicators(targets.size() + 1);
    SQLRETURN rc = SQLExecute(statement.handle);
    SQLUSMALLINT number = 1;
    for (double* target : targets) {
      if (!ok(rc)) break;
      rc = SQLBindCol(statement.handle, number, SQL_C_DOUBLE, target, 0, &indicators[number - 1]);
      ++number;
    }
    if (ok(rc) && (flags & GV_STATS_COUNT))
      rc = SQLBindCol(statement.handle, number, SQL_C_LONG, &stats->count, 0, &indicators[number - 1]);
    if (ok(rc)) rc = SQLFetch(statement.handle);
    if (!ok(rc) && rc != SQL_NO_DATA) {
      DB_CLI_ERROR record = fail_statement(&statement.handle, rc);
      if (state_of(record, {"HY009"})) return 0;
      if (state_of(record, {"42S22", "HY000", "22005", "07006", "42883", "42884"})) return GV_STATS_NOT_NUMERIC;
      if (state_of(record, {"37000"})) return DB_INVALID_SQL;
      if (state_of(record, {"42S02"})) return DB_TABLE_NOEXIST;
      return GVB_DBMS_ERROR;
    }
    // An aggregate over no rows is NULL: its field stays 0.
    for (size_t i = 0; i < targets.size(); ++i)
      if (indicators[i] == SQL_NULL_DATA) *targets[i] = 0;
  }

  if (!(flags & GV_STATS_DISTINCT)) return 0;
  auto* values = static_cast<GV_DISTINCT_VALUES*>(std::calloc(1, sizeof(GV_DISTINCT_VALUES)));
  if (!values) return GVB_SERVER_NO_MEMORY;
  int32_t size = 0;
  int status = db_table_distinct_values(in, limit, &size, values);
  if (column_size) *column_size = size;
  // The limit warning is not a failure here: the entries collected up to then are handed over
  // together with the status.
  if (status != 0 && status != GV_STATS_DISTINCT_LIMIT) {
    GV_free_distinct_values(values);
    return status;
  }
  stats->distinct_values = values;
  return status;
}

int DB_table_calculate_stats(void* context, const char* column, int32_t flags, const GV_SQL_CONSTRUCT* construct,
                             int32_t limit, int32_t* column_size, GV_COLUMN_STATS* stats) {
  DB_STATE_QUERY none{};
  return db_table_stats_query(context, column, flags, construct, &none, nullptr, limit, column_size, stats);
}

int DB_table_calculate_stats_by_logfile(void* context, const char* column, int32_t flags,
                                        const GV_SQL_CONSTRUCT* construct, const DB_STATE_QUERY* state_query,
                                        const LOGFILE* logfile, int32_t limit, int32_t* column_size,
                                        GV_COLUMN_STATS* stats) {
  return db_table_stats_query(context, column, flags, construct, state_query, logfile, limit, column_size, stats);
}

int DB_layer_null_spatial_column(void* context, const LAYER* layer, const REGISTRATION* registration,
                                 const char* where_clause) {
  auto* instance = static_cast<DB_INSTANCE*>(context);
  char table[260] = "";
  db_make_owner_table_name(layer, table);
  if (int status = DB_check_identifier(instance, table)) return status;
  if (int status = DB_check_identifier(instance, layer->spatial_column)) return status;
  // The spatial column and the row id of the base table are emptied by separate statements, both
  // with the caller's condition appended below.
  std::vector<std::string> texts = {std::string("UPDATE ") + table + " SET " + layer->spatial_column + " = NULL",
                                    std::string("UPDATE ") + table + " SET GV_ROW_ID = NULL"};
  if (registration && (registration->object_flags & kRegistrationMultiversioned)) {
    char adds[260] = "";
    db_make_adds_table_name(instance, registration->registration_id, registration->database_name, registration->owner,
                            adds);
    texts.push_back(std::string("UPDATE ") + adds + " SET GV_ROW_ID = NULL, " + layer->spatial_column + " = NULL");
  }
  const std::string where = where_clause && where_clause[0] ? std::string(" WHERE ") + where_clause : "";
  // Every statement runs: the rows of a versioned layer may live in its adds table alone. They
  // are one unit with the caller's work, which commits them: committed apart, a row written
  // between them kept its shape and lost its id.
  int result = 0;
  for (const std::string& text : texts) {
    int status = db_execute_ddlsql((text + where).c_str(), 0, DB_DDL_LEAVE_OPEN);
    // An update that matches nothing is normal, since the selected rows may exist in only one of
    // the tables.
    if (status == DB_NO_DATA) status = 0;
    if (status != 0) {
      std::fprintf(stderr, "DB_layer_null_spatial_column() Error executing SQL (%d).\n", status);
      // Later failures are printed but do not replace the first, which is the one returned.
      if (result == 0) result = status;
    }
  }
  return result;
}

}  // extern "C"
