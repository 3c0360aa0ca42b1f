// Query execution and row fetch over the array-fetch buffers.
#include "svrsys/layer/layer_query_exec.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_fetch_buffers.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_spatial_filter.h"
#include "system/gvb_status.h"
#include "system/strm_buf.h"

namespace {

// Internal status values and flag bits; the negative ones go out to callers unchanged, so
// DB_stream_fetch_row reports the end of the rows as -4.
constexpr int kNoMemory = GVB_SERVER_NO_MEMORY;
constexpr int kEndOfRows = -4;
constexpr int kLayerMismatch = -24;
constexpr int kLayerMissing = -20;
constexpr int kLoadOnly = -77;
constexpr int kFreeSqlLogId = -1;  // a log-id column cannot be added to a statement of free SQL
constexpr int32_t kLoadOnlyFlag = 0x100000;
constexpr int32_t kLogTableFlag = 2;        // a registered table's log file, keyed by its row-id column
constexpr int32_t kMultiversionedFlag = 8;  // of the log file's registration

// Zero-filled, so a part the parsed name lacks stays an empty string; same_table relies on that
// for the database.
struct TableName {
  char database[32]{}, owner[32]{}, table[160]{};
};

// The stream's user is handed to the parser along with the name; a stream without a user hands
// over an empty string.
TableName parse_table(DB_STREAM* stream, const char* name) {
  TableName n;
  db_parse_table_name(stream->instance, name, stream->user ? stream->user : "", n.database, n.owner, n.table);
  return n;
}

// An empty database part on either side is read as the current database, so "o.t" and "db.o.t"
// compare as the same table while db is current.
bool same_table(DB_STREAM* stream, const TableName& a, const TableName& b) {
  char current[32] = {};
  DB_database_get_current(stream->instance, current);
  return db_table_names_equal(a.owner, a.table, a.database[0] ? a.database : current, b.owner, b.table,
                              b.database[0] ? b.database : current) != 0;
}

// Whether one of the stream's recorded query tables is the table.
bool among_query_tables(DB_STREAM* stream, const TableName& table) {
  // A stream without a query part has no recorded tables, so the answer is then false.
  const DB_LAYER_QUERY* q = stream->query;
  for (int i = 0; q && i < q->table_count; ++i)
    if (same_table(stream, parse_table(stream, q->tables[i]), table)) return true;
  return false;
}

// A layer among the stream's query tables, or, without recorded tables, the stream's own table
// (or none): 0, -77 load-only, -24.
int layer_among_query_tables(DB_STREAM* stream, const LAYER* layer) {
  // Tested before the tables: a load-only layer is refused even when the query reads its table.
  if (layer->layer_config & kLoadOnlyFlag) return kLoadOnly;
  TableName n;
  std::snprintf(n.database, sizeof n.database, "%s", layer->database_name);
  std::snprintf(n.owner, sizeof n.owner, "%s", layer->owner);
  std::snprintf(n.table, sizeof n.table, "%s", layer->table_name);
  // Recorded query tables decide alone; the stream's own table name counts only when there are
  // none.
  if (stream->query && stream->query->table_count > 0) return among_query_tables(stream, n) ? 0 : kLayerMismatch;
  // A stream without a table name accepts the layer. Otherwise owner and table must match without
  // regard to case; the database is not compared here.
  if (!stream->table_name[0] ||
      (strcasecmp(stream->owner, layer->owner) == 0 && strcasecmp(stream->table_name, layer->table_name) == 0))
    return 0;
  return kLayerMismatch;
}

// A multiversioned registration's log file on a stream that reads its adds table A<n>.
bool stream_reads_adds_table(DB_STREAM* stream, const LOGFILE& logfile, const char* owner) {
  // The table name is built from the registration id: id 12 gives "A12", which must be the
  // stream's own table under the given owner.
  if (!(logfile.registration.object_flags & kMultiversionedFlag)) return false;
  char adds[32];
  std::snprintf(adds, sizeof adds, "A%d", static_cast<int>(logfile.registration.registration_id));
  return strcasecmp(stream->owner, owner) == 0 && strcasecmp(stream->table_name, adds) == 0;
}

// Works for a first allocation too, since realloc of null allocates. A count of 0 still asks for
// one element, so a null result means memory ran out. Elements beyond the old size are not
// initialised.
template <typename T>
T* grow(T* array, int count) {
  return static_cast<T*>(std::realloc(array, sizeof(T) * static_cast<size_t>(count > 0 ? count : 1)));
}

// The statement re-prepared with an item after the select text.
int reprepare_with(DB_STREAM* stream, const std::string& item) {
  // The item lands between the select list and the from part, so it must bring its own leading
  // comma and trailing blank. The stored texts are not changed: the item holds for this prepare
  // only, and an empty item prepares the stored query again. Of the text parts only the by clause
  // may be null.
  DB_LAYER_QUERY* q = stream->query;
  std::string text = std::string(q->select_text) + item + q->from_text + q->where_text + (q->by_clause ? q->by_clause : "");
  return DB_stream_prepare_sql(stream, text.c_str(), 0);
}

// The alias of the versioned entry whose table is owner.table, or the fallback.
std::string table_prefix(DB_STREAM* stream, const char* owner, const char* table, std::string fallback) {
  const DB_STATE_QUERY* state = stream->query->state_query;
  // Without a state query, or with one of kind 0, no entry is looked at and the fallback names the
  // table.
  if (state && state->kind != 0 && state->table_count > 0) {
    for (int i = 0; i < state->table_count; ++i) {
      TableName n = parse_table(stream, state->tables[i].table_name);
      if (strcasecmp(n.owner, owner) == 0 && strcasecmp(n.table, table) == 0) return state->tables[i].alias;
    }
  }
  return fallback;
}

// The row id's prefix: the alias of the layer table's entry, or owner.table.
std::string row_id_prefix(DB_STREAM* stream) {
  // Needs the stream's layer; DB_stream_execute_query tests for it before calling.
  const LAYER* l = stream->layer;
  return table_prefix(stream, l->owner, l->table_name, std::string(l->owner) + "." + l->table_name);
}

// The described integer column that is the log file's row-id column, or -1.
int16_t described_log_id_column(DB_STREAM* stream) {
  const DB_FETCH_STATE* f = stream->query->fetch;
  const char* column = stream->logfile.registration.rowid_column;
  if (!column[0] || !f->columns) return -1;
  // Runs over column_count, the caller's columns, so items appended to the select list are not
  // found here.
  for (int i = 0; i < f->column_count; ++i)
    if (f->columns[i].column_type == SB_COLUMN_INTEGER && strcasecmp(ColumnName(f->columns[i]).c_str(), column) == 0)
      return static_cast<int16_t>(i);
  return -1;
}

// A table log file's ids come from the log file's row-id column: a described one, else one
// appended to the stored select text (a statement of free SQL has none: -1).
int place_log_id_column(DB_STREAM* stream) {
  DB_LAYER_QUERY* q = stream->query;
  DB_FETCH_STATE* f = q->fetch;
  // Only a log file keyed by its table's row-id column needs a column of its own; for others the
  // layer's row id is logged.
  if (!stream->auto_log || !(stream->logfile.flags & kLogTableFlag)) return 0;
  // A column the caller already selects serves as it is, and nothing is appended.
  if ((f->log_id_index = described_log_id_column(stream)) >= 0) return 0;
  if (!q->select_text || !q->from_text || !stream->logfile.registration.rowid_column[0]) return kFreeSqlLogId;
  TableName n = parse_table(stream, stream->logfile.target_table);
  // Both names are about to be pasted into SQL text, so they must pass the identifier check first.
  if (db_check_sql_names({stream->logfile.target_table, stream->logfile.registration.rowid_column}))
    return DB_NOT_AN_IDENTIFIER;
  std::string item = ", " + table_prefix(stream, n.owner, n.table, stream->logfile.target_table) + "." +
                     stream->logfile.registration.rowid_column + " ";
  // Comparing the end of the select text with the item keeps a repeated execution from adding the
  // column twice.
  const std::string_view select(q->select_text);
  // Appended by an earlier execution, the item stays in the stored select text.
  if (select.size() < item.size() || select.substr(select.size() - item.size()) != item) {
    // The stored pointer is replaced only after realloc succeeds; on failure the old text is still
    // owned by the query part. The extra byte is for the terminator.
    char* grown = static_cast<char*>(std::realloc(q->select_text, std::strlen(q->select_text) + item.size() + 1));
    if (!grown) return kNoMemory;
    std::strcat(grown, item.c_str());
    q->select_text = grown;
    // The by clause stays: the rows keep the order the caller asked for.
    std::string text = std::string(q->select_text) + q->from_text + q->where_text + (q->by_clause ? q->by_clause : "");
    if (int status = DB_stream_prepare_sql(stream, text.c_str(), 0)) return status;
  }
  f->appended |= DB_FETCH_APPENDED_LOG_ID;
  // The new item sits behind the caller's columns and the annotation: with 3 columns and an
  // annotation, total_count is 4, so the index becomes 4 and the total 5. A row id appended later
  // takes the next place, in the select list as in the count.
  f->log_id_index = f->total_count++;
  return 0;
}

// struct tm counts years from 1900 and months from 0, so 15 March 2024 becomes 124, 2, 15. Fields
// the type does not carry stay 0, and a timestamp's fraction is dropped. The holder is copied out
// with memcpy, so the buffer needs no particular alignment.
void to_tm(int16_t type, const void* holder, struct tm* out) {
  std::memset(out, 0, sizeof *out);
  if (type == SQL_C_DATE || type == SQL_C_TYPE_DATE) {
    DATE_STRUCT d;
    std::memcpy(&d, holder, sizeof d);
    out->tm_year = d.year - 1900;
    out->tm_mon = d.month - 1;
    out->tm_mday = d.day;
  } else if (type == SQL_C_TIME || type == SQL_C_TYPE_TIME) {
    TIME_STRUCT t;
    std::memcpy(&t, holder, sizeof t);
    out->tm_hour = t.hour;
    out->tm_min = t.minute;
    out->tm_sec = t.second;
  } else {
    TIMESTAMP_STRUCT t;
    std::memcpy(&t, holder, sizeof t);
    out->tm_year = t.year - 1900;
    out->tm_mon = t.month - 1;
    out->tm_mday = t.day;
    out->tm_hour = t.hour;
    out->tm_min = t.minute;
    out->tm_sec = t.second;
  }
}

// ODBC has an older and a newer set of codes for date, time and timestamp; a buffer may carry
// either, so both are accepted here as in to_tm.
bool is_date_type(int16_t type) {
  return type == SQL_C_DATE || type == SQL_C_TIME || type == SQL_C_TIMESTAMP || type == SQL_C_TYPE_DATE ||
         type == SQL_C_TYPE_TIME || type == SQL_C_TYPE_TIMESTAMP;
}

// One row from the buffers into the caller's values.
int fetch_attr_row(DB_STREAM* stream, void** values, int16_t* indicators) {
  DB_FETCH_STATE* f = stream->query->fetch;
  // A non-zero rows_left means a row already waits in the buffers, and no fetch is made.
  if (f->rows_left == 0) {
    int status = db_array_fetch_attrs(stream);
    if (status == DB_FETCH_NO_MORE_ROWS) return kEndOfRows;
    if (status != 0) return status;
  }
  // The row counts as used before anything below can fail or drop it, so the next call moves on to
  // a new one.
  f->rows_left = 0;
  int copied = 0;
  // A null or empty shape is not decoded; copied then stays 0 and the row goes on.
  if (f->shape_index >= 0 && f->lengths[f->shape_index] > 0) {
    copied = db_copy_feature_row(stream);
    if (copied != 0 && copied != DB_FETCH_SHAPE_HELD) {
      if (f->shape_index < f->column_count && indicators) indicators[f->shape_index] = 1;
      return copied;  // a decode or memory failure ends the fetch, never drops the row
    }
  }
  // Filters run before the values are copied, so a dropped row leaves the caller's values as they
  // were.
  if (stream->filter_count > 0) {
    int verdict = db_stream_test_rowset(stream, copied);
    if (verdict != 0) return verdict;  // a dropped row, or the failure that ends the fetch
  }
  for (int i = 0; i < f->column_count; ++i) {
    // A shape of length 0 counts as null, whereas an empty string or blob in another column is
    // still a value.
    const bool null = f->lengths[i] == SQL_NULL_DATA || (i == f->shape_index && f->lengths[i] == 0);
    // Each row starts its blobs at offset 0; without this DB_stream_get_blob_segment would
    // continue at the previous row's position.
    f->blob_offsets[i] = 0;
    // Indicator values: 1 for null, 2 for a value, 3 for a shape when db_copy_feature_row reported
    // it as held.
    if (indicators) indicators[i] = null ? 1 : 2;
    if (i == f->shape_index) {
      if (!null && copied == DB_FETCH_SHAPE_HELD && indicators) indicators[i] = 3;
      continue;
    }
    // A null column, or one the caller gave no place for, leaves the caller's memory untouched;
    // only the indicator tells.
    if (null || !values || !values[i]) continue;
    const int16_t type = f->buffer_types[i];
    if (is_date_type(type)) {
      to_tm(type, f->buffers[i], static_cast<struct tm*>(values[i]));
    } else if (type == SQL_C_BINARY) {
      auto* blob = static_cast<sb_blob*>(values[i]);
      // The first part is the smallest of the value's length, DB_BLOB_ROW_PART and, when the
      // caller supplies memory, its capacity.
      int32_t part = f->lengths[i] < DB_BLOB_ROW_PART ? f->lengths[i] : DB_BLOB_ROW_PART;
      if (blob->data && part > blob->capacity) part = blob->capacity;
      // A blob without memory gets a buffer from malloc, which stays in the caller's sb_blob and
      // serves later rows as well.
      if (!blob->data) {
        blob->data = static_cast<unsigned char*>(std::malloc(DB_BLOB_ROW_PART));
        if (!blob->data) return kNoMemory;
        blob->capacity = DB_BLOB_ROW_PART;
      }
      std::memcpy(blob->data, f->buffers[i], static_cast<size_t>(part));
      blob->length = part;
      // Remembers how much was delivered, so DB_stream_get_blob_segment hands out the rest from
      // here.
      f->blob_offsets[i] = part;
    } else if (type == SQL_C_CHAR) {
      // The column's full size is copied, whatever the value's length, so the caller's place must
      // hold sizes[i] bytes. The last of them is forced to the terminator.
      std::memcpy(values[i], f->buffers[i], static_cast<size_t>(f->sizes[i]));
      static_cast<char*>(values[i])[f->sizes[i] - 1] = '\0';
    } else if (type == SQL_C_SHORT || type == SQL_C_LONG || type == SQL_C_FLOAT || type == SQL_C_DOUBLE) {
      std::memcpy(values[i], f->buffers[i], static_cast<size_t>(f->sizes[i]));
    } else {
      std::printf("db_fetch_attr_row() Error in converting database type = %d\n", type);
      return -55;
    }
  }
  return copied;
}

}  // namespace

extern "C" {

// Compares instead of subtracting, since a difference of two int32 values can overflow.
int Comp(const int32_t* first, const int32_t* second) { return *first < *second ? -1 : *first > *second ? 1 : 0; }

// Only the flag is cleared: the next DB_stream_execute_query then takes the direct path instead of
// rebuilding the spatial query.
DB_STREAM* DB_reset_search_query(DB_STREAM* stream) {
  if (stream->query) stream->query->search_envelope_set = 0;
  return stream;
}

// Describes the prepared statement and makes the result the fetch state's columns, which execution
// and fetch index from then on. The count and arrays handed out cover the caller's columns only,
// without an appended annotation.
int DB_stream_describe_sql(DB_STREAM* stream, const REGISTRATION* registration, int16_t* count,
                           DB_COLUMN_DEF** definitions, LAYER*** layers) {
  DB_FETCH_STATE* f = db_fetch_state(stream);
  if (!f) return kNoMemory;
  int described = 0;
  DB_COLUMN_DEF* columns = nullptr;
  int32_t* sizes = nullptr;
  int16_t* types = nullptr;
  int status = db_describe_select(stream, &stream->statements[0], &described, &columns, &sizes, &types);
  if (status != 0) return status;
  // The old description is dropped only once the new one is there, so a failed describe leaves the
  // fetch state as it was.
  db_free_attr_columns(f);
  std::free(f->columns);
  f->columns = columns;
  f->sizes = sizes;
  f->buffer_types = types;
  f->total_count = static_cast<int16_t>(described);
  const bool annotation = stream->query->annotation_appended != 0;
  // An appended annotation is the last described column: 6 described give column_count 5 and
  // annotation_index 5, just past the caller's columns.
  f->column_count = static_cast<int16_t>(described - (annotation ? 1 : 0));
  f->annotation_index = annotation ? f->column_count : -1;
  f->shape_index = f->row_id_index = f->log_id_index = -1;
  f->appended = annotation ? DB_FETCH_APPENDED_ANNOTATION : 0;
  const bool registered_row_id = registration && (registration->object_flags & 1);
  for (int i = 0; i < f->column_count; ++i) {
    DB_COLUMN_DEF& c = columns[i];
    // 3 is the value for a column that is not the registered row id; the registered one gets 1 or
    // 2, depending on bit 2 of the object flags.
    c.rowid_type = 3;
    if (registered_row_id && strcasecmp(ColumnName(c).c_str(), registration->rowid_column) == 0)
      c.rowid_type = (registration->object_flags & 2) ? 1 : 2;
    // The first matching integer column becomes the row id. Later integer columns fall through to
    // the raster test.
    if (c.column_type == SB_COLUMN_INTEGER && f->row_id_index < 0 && db_stream_is_row_id_column(stream, &c))
      f->row_id_index = static_cast<int16_t>(i);
    else if (c.column_type == SB_COLUMN_INTEGER && db_stream_is_raster_column(stream, &c)) {
      c.column_type = SB_COLUMN_RASTER;
      c.size = 0;
      c.decimal_digits = 0;
    } else if ((c.column_type == SB_COLUMN_BLOB || c.column_type == SB_COLUMN_STRING) && stream->layer &&
               db_stream_is_shape_column(stream, &c)) {
      // The shape arrives as a blob or string and is presented as a shape without size or digits.
      // Its buffer type is set to binary; types is the same array as f->buffer_types, so the
      // change reaches the binding.
      c.column_type = SB_COLUMN_SHAPE;
      c.size = 0;
      c.decimal_digits = 0;
      f->shape_index = static_cast<int16_t>(i);
      types[i] = SQL_C_BINARY;
    }
  }
  if (stream->auto_log && (stream->logfile.flags & kLogTableFlag)) f->log_id_index = described_log_id_column(stream);
  *count = f->column_count;
  if (definitions) {
    *definitions = static_cast<DB_COLUMN_DEF*>(std::malloc(sizeof(DB_COLUMN_DEF) * (f->column_count > 0 ? f->column_count : 1)));
    // The caller receives a copy in memory of its own, so freeing it does not touch the fetch
    // state's columns.
    if (!*definitions) return kNoMemory;
    std::memcpy(*definitions, columns, sizeof(DB_COLUMN_DEF) * static_cast<size_t>(f->column_count));
  }
  if (layers) {
    *layers = static_cast<LAYER**>(std::calloc(f->column_count > 0 ? f->column_count : 1, sizeof(LAYER*)));
    if (!*layers) return kNoMemory;
    // Only the shape column's entry is set, the others stay null. It points to the stream's own
    // layer, not to a copy.
    if (f->shape_index >= 0) (*layers)[f->shape_index] = stream->layer;
  }
  return 0;
}

// Runs the statement in slot 0. For a select it first sizes the per-column arrays and has the
// buffers set up, then executes; rows are read later by fetch_attr_row.
int db_execute_sql(DB_STREAM* stream) {
  DB_FETCH_STATE* f = stream->query->fetch;
  SQLHSTMT* statement = &stream->statements[0];
  SQLSMALLINT result_columns = 0;
  SQLNumResultCols(*statement, &result_columns);
  if (result_columns == 0) {
    // A statement without result columns needs no buffers. SQL_NO_DATA is a success here: an
    // update or delete that matched no row.
    SQLRETURN rc = SQLExecute(*statement);
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA ? 0 : GVB_DBMS_ERROR;
  }
  const int total = f->total_count;
  db_free_large_object_buffers(f);  // a re-execution: the last one's go, the shape buffer stays
  f->bound_count = 0;
  // The total includes appended items, so the arrays may outgrow the description. Growing keeps
  // the described sizes and buffer types in front.
  f->buffers = grow(f->buffers, total);
  f->indicators = grow(f->indicators, total);
  f->lengths = grow(f->lengths, total);
  f->blob_offsets = grow(f->blob_offsets, total);
  f->sizes = grow(f->sizes, total);
  f->buffer_types = grow(f->buffer_types, total);
  if (!f->buffers || !f->indicators || !f->lengths || !f->blob_offsets || !f->sizes || !f->buffer_types)
    return kNoMemory;
  // realloc leaves new slots undefined and old ones with the last execution's contents, so buffers
  // and offsets are zeroed before the set-up.
  std::memset(f->buffers, 0, sizeof(void*) * static_cast<size_t>(total));
  std::memset(f->blob_offsets, 0, sizeof(int32_t) * static_cast<size_t>(total));
  if (int status = db_init_attr_array(stream)) return status;
  f->held_feature_id = 0;
  SQLRETURN rc = SQLExecute(*statement);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
    // SQLSTATE 24000 is an invalid cursor state, as when a cursor is still open on the statement.
    // It is closed and the execution tried once more.
    if (std::strcmp(record.sqlstate, "24000") == 0) {
      SQLFreeStmt(*statement, SQL_CLOSE);
      rc = SQLExecute(*statement);
    }
  }
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    std::fprintf(stderr, "db_execute_sql Execute Error (%d).\n", static_cast<int>(rc));
    DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
    // The diagnostic record is read and stored before the statement is freed, as the handle's
    // diagnostics go with it.
    db_set_stream_xerr(stream, record);
    db_free_stmt(statement);
    // States for a missing table or object become -37 and those for a syntax error -42; anything
    // else is the general DBMS error.
    if (!std::strcmp(record.sqlstate, "42S02") || !std::strcmp(record.sqlstate, "42704") ||
        !std::strcmp(record.sqlstate, "42P01"))
      return -37;
    if (!std::strcmp(record.sqlstate, "37000") || !std::strcmp(record.sqlstate, "42601")) return -42;
    return GVB_DBMS_ERROR;
  }
  f->rows_left = 0;
  return 0;
}

// Sets up logging and the shape target, resets what the last execution appended, and then takes
// one of two ways. With a search envelope the statement is only rebuilt here and executes at the
// first fetch; otherwise missing columns are appended and it executes at once.
int DB_stream_execute_query(DB_STREAM* stream, int32_t auto_log_descriptor, int32_t log_only, void** values) {
  DB_instance_clear_xerr(stream->instance);
  DB_stream_clear_xerr(stream);
  DB_FETCH_STATE* f = db_fetch_state(stream);
  if (!f) return kNoMemory;
  DB_LAYER_QUERY* q = stream->query;
  // The log file is looked up only when the descriptor differs from the active one, and stored
  // only after the look-up succeeds.
  if (auto_log_descriptor > 0 && (!stream->auto_log || stream->log_descriptor != auto_log_descriptor)) {
    LOGFILE logfile{};
    int status = db_hook_log_get_by_fdes(stream->instance, auto_log_descriptor, &logfile);
    if (status != 0) return status;
    stream->logfile = logfile;
    stream->auto_log = 1;
    stream->log_descriptor = auto_log_descriptor;
  }
  if (f->shape_index >= 0 && values && values[f->shape_index]) {
    // The caller's shape becomes the stream's, marked as not owned because it still belongs to the
    // caller.
    stream->shape = static_cast<GmShape*>(values[f->shape_index]);
    stream->shape_ownership = DB_STREAM_SHAPE_NOT_OWNED;
  }
  // The statement reads its own row id when a layer's shape is selected without it, or when
  // fetched ids go to a log file.
  f->total_count = static_cast<int16_t>(f->column_count + (f->annotation_index >= 0 ? 1 : 0));
  if (f->appended & DB_FETCH_APPENDED_ROW_ID) f->row_id_index = -1;  // appended again below
  f->appended &= DB_FETCH_APPENDED_ANNOTATION;
  f->log_id_index = -1;
  if (stream->filter_count > 0) {
    if (int status = db_stream_alloc_filter_results(stream)) return status;
  }
  if (q->search_envelope_set) {
    // A log-id column changes the select text: the kept search statement cannot serve it.
    if (stream->auto_log && (stream->logfile.flags & kLogTableFlag)) db_stream_search_release_statement(stream);
    if (int status = place_log_id_column(stream)) return status;
    return db_stream_rebuild_spatial_query(stream);  // executed at the first fetch
  }
  db_stream_search_release_statement(stream);  // the statement slot may get a new text
  // The end of the last run's rows dropped its statement: the stored texts prepare it anew.
  if (!stream->statements[0] && q->select_text && q->from_text)
    if (int status = reprepare_with(stream, "")) return status;
  if (int status = place_log_id_column(stream)) return status;
  if (stream->filter_count > 0 && q->table_count > 0) {
    if (int status = db_stream_select_filter_columns(stream)) return status;
  }
  const bool wants_row_id =
      stream->layer && f->row_id_index < 0 && (f->shape_index >= 0 || auto_log_descriptor > 0 || stream->auto_log);
  if (wants_row_id && q->select_text && q->from_text) {
    std::string prefix = row_id_prefix(stream);
    // This goes into the prepared text only, not the stored select text, so each execution that
    // needs the row id appends it again.
    int status = reprepare_with(stream, ", " + prefix + ".GV_ROW_ID ");
    if (status != 0) return status;
    if (!q->row_id_expression[0])
      std::snprintf(q->row_id_expression, sizeof q->row_id_expression, "%s.GV_ROW_ID", prefix.c_str());
    f->appended |= DB_FETCH_APPENDED_ROW_ID;
    f->row_id_index = f->total_count++;
  } else if (auto_log_descriptor > 0 && log_only && f->shape_index < 0) {
    q->shape_selected = 0;
  }
  return db_execute_sql(stream);
}

// Runs a rebuilt spatial statement before its first fetch. Returns 1 when it was run, even if it
// failed, and 0 when there was nothing to run; a failure waits in first_fetch_status for
// DB_stream_fetch_row.
int DB_stream_execute_ahead(DB_STREAM* stream, void (*sent)(void* context), void* context) {
  DB_LAYER_QUERY* q = stream->query;
  if (!q || !q->fetch || !stream->statements[0] || !q->search_envelope_set || q->first_fetch_done) return 0;
  // Set before executing, so the first fetch does not run the statement a second time.
  q->first_fetch_done = 1;
  SQL_AFTER_SEND after_send{sent, context};
  SQLSetStmtAttr(stream->statements[0], SQL_ATTR_AFTER_SEND, &after_send, 0);
  q->first_fetch_status = db_execute_sql(stream);
  return 1;
}

int DB_stream_fetch_row(DB_STREAM* stream, int32_t log_flag, void** values, int16_t* indicators,
                        int32_t* filter_results, int32_t* row_id) {
  if (row_id) *row_id = -1;
  if (stream->query && stream->query->first_fetch_status != 0)  // its statement ran ahead and failed
    return std::exchange(stream->query->first_fetch_status, 0);
  if (!stream->query || !stream->query->fetch || !stream->statements[0]) return kEndOfRows;
  DB_FETCH_STATE* f = stream->query->fetch;
  if (stream->query->search_envelope_set && !stream->query->first_fetch_done) {
    stream->query->first_fetch_done = 1;  // the rebuilt statement executes now
    if (int status = db_execute_sql(stream)) return status;
  }
  int status;
  // Dropped rows are passed over here, so one call can read many rows before it delivers one.
  do status = fetch_attr_row(stream, values, indicators);
  while (status == DB_FILTER_ROW_DROPPED);
  if (status == 0 || status == DB_FETCH_SHAPE_HELD) db_stream_take_filter_results(stream, filter_results);
  if (status != 0 && status != DB_FETCH_SHAPE_HELD) {
    // The end of the rows and a failure alike end the statement; DB_stream_execute_query prepares
    // it again from the stored texts.
    db_stream_end_statement(stream, status);
    return status;
  }
  const int32_t id = f->row_id_index >= 0 ? db_fetch_current_row_id(f) : -1;
  if (row_id) *row_id = id;
  if (stream->auto_log && log_flag && stream->log_descriptor > 0) {
    // The layer's row id is logged unless the log file has its own id column. A null there becomes
    // -1, and only ids above 0 are written.
    int32_t logged = id;
    if (f->log_id_index >= 0) {
      logged = -1;
      if (f->lengths[f->log_id_index] != SQL_NULL_DATA) std::memcpy(&logged, f->buffers[f->log_id_index], 4);
    }
    if (logged > 0) {
      int log_status = db_hook_log_add_id_list(stream->instance, stream->log_descriptor, &logged, 1);
      if (log_status != 0) return log_status;
    }
  }
  // A held shape also returns 0; the caller sees it only by indicator 3.
  return 0;
}

// Continues where the fetch or the last call stopped. With 10000 bytes, 4000 of them delivered by
// the fetch, and a maximum of 4000, the calls give 4000, then 2000, then length 0. A null or
// unknown column also gives length 0 and status 0.
int DB_stream_get_blob_segment(DB_STREAM* stream, int16_t column, int32_t maximum, int32_t* length,
                               void* destination) {
  *length = 0;
  DB_FETCH_STATE* f = stream->query ? stream->query->fetch : nullptr;
  if (!f || column < 0 || column >= f->column_count || f->lengths[column] <= 0) return 0;
  int32_t left = f->lengths[column] - f->blob_offsets[column];
  int32_t part = maximum < left ? maximum : left;
  if (part <= 0) return 0;
  std::memcpy(destination, static_cast<unsigned char*>(f->buffers[column]) + f->blob_offsets[column],
              static_cast<size_t>(part));
  f->blob_offsets[column] += part;
  *length = part;
  return 0;
}

// Logging is switched off first and on again only after all checks, so a refused log file leaves
// the stream without one. The id column itself is placed by the next DB_stream_execute_query.
int DB_stream_set_auto_log(DB_STREAM* stream, int32_t descriptor) {
  stream->auto_log = 0;
  stream->log_descriptor = 0;
  if (stream->query && stream->query->fetch) stream->query->fetch->log_id_index = -1;
  LOGFILE logfile{};
  int status = db_hook_log_get_by_fdes(stream->instance, descriptor, &logfile);
  if (status != 0) return status;
  const TableName target = parse_table(stream, logfile.target_table);
  // The log file's layer: a table log file's by its table (none is fine), else by its layer id.
  LAYER* layer = nullptr;
  if (logfile.flags & kLogTableFlag) {
    status = DB_layer_get_info_by_table_name(stream->instance, stream, logfile.target_table, "",
                                             stream->user ? stream->user : "", &layer);
    if (status == kLayerMissing) {
      layer = nullptr;
      status = 0;
    }
  } else {
    status = DB_layer_get_info(stream->instance, stream, logfile.target_registration_id, &layer);
  }
  if (status != 0) return status;
  const bool no_query_tables = !stream->query || stream->query->table_count == 0;
  if (layer) {
    status = layer_among_query_tables(stream, layer);
    // The mismatch is forgiven only for a stream without recorded query tables. Its layer and
    // names stay as they are, since it goes on reading the adds table.
    if (status == kLayerMismatch && no_query_tables && stream_reads_adds_table(stream, logfile, layer->owner)) {
      status = 0;  // a versioned edit's stream reads the adds table of the log file's table
    } else if (status == 0) {
      stream->layer = layer;
      std::snprintf(stream->database_name, sizeof stream->database_name, "%s", layer->database_name);
      std::snprintf(stream->owner, sizeof stream->owner, "%s", layer->owner);
      std::snprintf(stream->table_name, sizeof stream->table_name, "%s", layer->table_name);
      std::snprintf(stream->spatial_column, sizeof stream->spatial_column, "%s", layer->spatial_column);
      if (DB_LAYER_QUERY* q = db_stream_query(stream))
        std::snprintf(q->feature_table, sizeof q->feature_table, "%s:%s.%s", layer->database_name, layer->owner,
                      layer->table_name);
    }
    if (status != 0) return status;
  } else {
    // The database is left empty, so same_table takes the current one for the stream's own table.
    TableName own;
    std::snprintf(own.owner, sizeof own.owner, "%s", stream->owner);
    std::snprintf(own.table, sizeof own.table, "%s", stream->table_name);
    const bool accepted = among_query_tables(stream, target) || !stream->table_name[0] ||
                          same_table(stream, own, target) || stream_reads_adds_table(stream, logfile, target.owner);
    if (!accepted) return kLayerMismatch;
    // A stream on the adds table keeps its names; renaming it to the log file's table would make
    // it point away from what it reads.
    if (!stream_reads_adds_table(stream, logfile, target.owner)) {
      std::snprintf(stream->owner, sizeof stream->owner, "%s", target.owner);
      std::snprintf(stream->table_name, sizeof stream->table_name, "%s", target.table);
    }
  }
  stream->logfile = logfile;
  stream->auto_log = 1;
  stream->log_descriptor = descriptor;
  return 0;
}

}  // extern "C"
