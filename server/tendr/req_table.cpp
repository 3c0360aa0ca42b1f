// Table requests.
#include <cstdlib>

#include "tendr/obj_locks.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tendr/obj_layers.h"
#include "tendr/obj_tables.h"
#include "tendr/obj_views.h"
#include "tendr/req_answers.h"
#include "tendr/tendr_requests.h"

namespace {

// ---- table locks ----

int table_lock_request(server_handle* s) {
  // A failed read answers at once, so table_lock never runs on half a request. The handlers below
  // likewise read their whole argument list before they start any work.
  char table[REQ_NAME_SIZE];
  int32_t mode = 0;
  if (!read_names(s, table) || CH_read_long(s->channel, &mode) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_lock(s, table, mode));
}

int table_free_lock_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_free_lock(s, table));
}

int table_get_locks_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  GV_TABLE_LOCK* list = nullptr;
  int32_t count = 0;
  const int status = table_get_locks(s, table, &count, &list);
  const int result = answer_list(s, status, count, list, CH_write_gv_table_lock_list);
  // The list has to outlive answer_list, which writes from it. free accepts null, so a lookup that
  // left the pointer unset takes this same path.
  std::free(list);
  return result;
}

// ---- binary conversion ----

int convert_binary_table(server_handle* s) {
  char table[REQ_NAME_SIZE];
  int32_t option = 0;
  if (!read_names(s, table) || CH_read_long(s->channel, &option) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_convert_binary(s, table, option));
}

constexpr size_t kKeywordSize = 32;
// The value type whose distinct values are text; write_distinct_values sends an extra length for
// it.
constexpr int32_t kStringValue = 5;

// Frees what a reader allocated with malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// Handlers wrap the raw pointer right after the read and before testing its result, so a list left
// by a read that failed later is freed on the early return too. A null pointer is never passed to
// the deleter.
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Index definitions with their column lists.
struct IndexDefinitions {
  // Both fields start empty, so a return before the read has filled them releases an empty list.
  // Keep instances as locals and pass on the fields: a copy would release the same items a second
  // time.
  int16_t count = 0;
  GV_INDEX_DEF* items = nullptr;
  ~IndexDefinitions() { GVS_index_defs_free(count, items); }
};

// A configuration keyword, in the database's code page.
bool read_keyword(server_handle* s, char (&keyword)[kKeywordSize]) {
  // The array reference keeps the size in the type, so sizeof below is 32 and not the size of a
  // pointer. The conversion works in place within that bound, and only for a client whose code
  // page asks for it.
  if (!read_names(s, keyword)) return false;
  if (s->client_codepage.convert) CODEPAGE_tonative(keyword, sizeof keyword, &s->client_codepage);
  return true;
}

// Turns the channel's 0 for success into true, so that reads can be chained with && and stop at
// the first failure.
bool read_long(server_handle* s, int32_t* value) { return CH_read_long(s->channel, value) == 0; }

// The first name that is no identifier gives the status.
int check_names(server_handle* s, std::initializer_list<const char*> names) {
  // Names are checked in the order given, and those after a refused one are not looked at. The
  // list holds bare pointers, so the strings must live until the call returns.
  for (const char* name : names)
    if (const int status = DB_check_identifier(s->instance, name); status != 0) return status;
  return 0;
}

// Creates a table from a name, a short, a column list and a keyword. The short is read to keep the
// channel in step; the loop and the worker use the count that CH_read_column_def delivers with the
// columns.
int table_create_request(server_handle* s) {
  char table[REQ_NAME_SIZE], keyword[kKeywordSize];
  int16_t n = 0, count = 0;
  column_def* read = nullptr;
  const bool ok = read_names(s, table) && CH_read_short(s->channel, &n) == 0 &&
                  CH_read_column_def(s->channel, &count, &read) == 0;
  // Ownership is taken before ok is tested, so columns are freed even when the read failed. The
  // keyword comes last on the channel and is read only if all before it arrived.
  Owned<column_def> columns(read);
  if (!ok || !read_keyword(s, keyword)) return answer_status(s, GVB_NET_FAILURE);
  int status = check_names(s, {table});
  // The table name was checked first, then the columns in order until one is refused, so
  // table_create sees only accepted names. The temporary ColumnName lives to the end of the
  // statement, which keeps c_str() valid during the check.
  for (int i = 0; status == 0 && i < count; ++i) status = DB_check_identifier(s->instance, ColumnName(columns.get()[i]).c_str());
  if (status == 0) status = table_create(s, table, count, columns.get(), keyword);
  return answer_status(s, status);
}

int table_delete_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  int32_t flag = 0;
  if (!read_names(s, table) || !read_long(s, &flag)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_delete(s, table, flag));
}

int table_describe_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  int16_t count = 0;
  DB_COLUMN_DEF* read = nullptr;
  const int status = table_describe(s, table, &count, &read);
  Owned<DB_COLUMN_DEF> columns(read);
  if (status != 0) return answer_status(s, status);
  // On success this 0 is the status the client reads first, followed by the columns. Failures have
  // already left through answer_status, so exactly one status goes out on either path.
  if (CH_write_long(s->channel, 0) != 0 || CH_write_column_def(s->channel, count, columns.get()) != 0)
    return GVB_NET_FAILURE;
  return 0;
}

int table_describe_indexes_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  // The destructor frees the definitions on each return below, after the write has finished with
  // them.
  IndexDefinitions definitions;
  const int status = table_describe_indexes(s, table, &definitions.count, &definitions.items);
  if (status != 0) return answer_status(s, status);
  if (CH_write_long(s->channel, 0) != 0 || CH_write_index_def(s->channel, definitions.count, definitions.items) != 0)
    return GVB_NET_FAILURE;
  return 0;
}

int table_list_request(server_handle* s) {
  int32_t privileges = 0;
  if (!read_long(s, &privileges)) return answer_status(s, GVB_NET_FAILURE);
  int32_t count = 0;
  char** names = nullptr;
  const int status = table_list(s, privileges, &count, &names);
  send_status(s->channel, status);
  // status is what the client was told, result what the caller gets. They part only when a write
  // fails after a status of 0, which also ends the loop below.
  int result = status;
  if (status == 0 && CH_write_long(s->channel, count) != 0) result = GVB_NET_FAILURE;
  // The names follow their count, one string each, so a list of 3 goes out as 0, 3 and three
  // strings. The loop ends at the first failed write, but the list is still freed below.
  for (int32_t i = 0; status == 0 && result == 0 && i < count; ++i)
    if (CH_write_dynamic_string(s->channel, names[i]) != 0) result = GVB_NET_FAILURE;
  table_names_free(count, names);
  return result;
}

int table_get_permissions_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  int32_t privileges = 0;
  const int status = table_get_permissions(s, table, &privileges);
  send_status(s->channel, status);
  // The privileges follow only a status of 0; after any other status the answer ends there.
  if (status == 0 && CH_write_long(s->channel, privileges) != 0) return GVB_NET_FAILURE;
  return status;
}

// TableCreateIndex and TableCreateLongIndex: the column list as a bounded or a dynamic string.
int table_create_index_request(server_handle* s) {
  // The arguments arrive as table, columns, unique, ascending, index, keyword for both requests;
  // only the form of the column list differs. bounded starts as an empty string because the long
  // request never fills it.
  char table[REQ_NAME_SIZE], bounded[REQ_NAME_SIZE] = "", index[REQ_NAME_SIZE], keyword[kKeywordSize];
  char* dynamic = nullptr;
  int32_t unique = 0, ascending = 0;
  // Both request codes lead to this handler, so the code decides which reader takes the column
  // list. The wrong reader would leave the channel out of step for the arguments after it.
  const bool long_list = s->request_code == CH_CMD_TableCreateLongIndex;
  bool ok = read_names(s, table) &&
            (long_list ? CH_read_dynamic_string(s->channel, &dynamic) == 0 : read_names(s, bounded));
  // Wrapped before the remaining reads, so a failure in any of them still frees the dynamic list.
  Owned<char> columns(dynamic);
  ok = ok && read_long(s, &unique) && read_long(s, &ascending) && read_names(s, index) && read_keyword(s, keyword);
  if (!ok) return answer_status(s, GVB_NET_FAILURE);
  int status = check_names(s, {index});
  // A dynamic list that arrived as null is passed on as an empty string, so the worker gets a
  // valid pointer in both forms.
  if (status == 0)
    status = table_create_index(s, table, long_list ? (columns ? columns.get() : "") : bounded, unique, ascending,
                                index, keyword);
  return answer_status(s, status);
}

// Creates several indexes with one keyword. As in table_create_request, the short only keeps the
// channel in step, and the count delivered with the definitions is the one used.
int table_create_indexes_request(server_handle* s) {
  char table[REQ_NAME_SIZE], keyword[kKeywordSize];
  int16_t n = 0;
  IndexDefinitions definitions;
  const bool ok = read_names(s, table) && CH_read_short(s->channel, &n) == 0 &&
                  CH_read_index_def(s->channel, &definitions.count, &definitions.items) == 0;
  if (!ok || !read_keyword(s, keyword)) return answer_status(s, GVB_NET_FAILURE);
  int status = 0;
  // All index names are checked before the worker runs. With three definitions and a bad second
  // name, the third is not checked and table_create_indexes is not called, so none of the three is
  // started.
  for (int i = 0; status == 0 && i < definitions.count; ++i)
    status = DB_check_identifier(s->instance, definitions.items[i].name);
  if (status == 0) status = table_create_indexes(s, table, definitions.count, definitions.items, keyword);
  return answer_status(s, status);
}

int table_delete_index_request(server_handle* s) {
  char table[REQ_NAME_SIZE], index[REQ_NAME_SIZE];
  if (!read_names(s, table, index)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_delete_index(s, table, index));
}

int table_grant_access_request(server_handle* s) {
  char table[REQ_NAME_SIZE], user[REQ_NAME_SIZE];
  int32_t privileges = 0;
  int16_t grant_option = 0;
  // The two numbers lie between the names on the channel, so the names cannot be read by one
  // read_names call as in table_rename_request.
  if (!read_names(s, table) || !read_long(s, &privileges) || CH_read_short(s->channel, &grant_option) != 0 ||
      !read_names(s, user))
    return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_grant_access(s, table, privileges, grant_option, user));
}

int table_revoke_access_request(server_handle* s) {
  char table[REQ_NAME_SIZE], user[REQ_NAME_SIZE];
  int32_t privileges = 0;
  if (!read_names(s, table) || !read_long(s, &privileges) || !read_names(s, user))
    return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_revoke_access(s, table, privileges, user));
}

int table_rename_request(server_handle* s) {
  char old_name[REQ_NAME_SIZE], new_name[REQ_NAME_SIZE];
  if (!read_names(s, old_name, new_name)) return answer_status(s, GVB_NET_FAILURE);
  // Only the new name goes through the identifier check here; the old one is passed to the worker
  // as it came.
  int status = check_names(s, {new_name});
  if (status == 0) status = table_rename(s, old_name, new_name);
  return answer_status(s, status);
}

int table_add_column_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  int16_t count = 0;
  column_def* read = nullptr;
  const bool ok = read_names(s, table) && CH_read_column_def(s->channel, &count, &read) == 0;
  Owned<column_def> columns(read);
  if (!ok) return answer_status(s, GVB_NET_FAILURE);
  // Exactly one column may be added. The test must stay ahead of the next line, which dereferences
  // the first element and would have none to read with a count of 0.
  if (count != 1) return answer_status(s, GVB_INVALID_PARAM_VALUE);
  int status = check_names(s, {ColumnName(*columns.get()).c_str()});
  if (status == 0) status = table_add_column(s, table, columns.get());
  return answer_status(s, status);
}

int table_drop_column_request(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  if (!read_names(s, table, column)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_drop_column(s, table, column));
}

int table_create_imv_view_request(server_handle* s) {
  char table[REQ_NAME_SIZE], view[REQ_NAME_SIZE];
  if (!read_names(s, table, view)) return answer_status(s, GVB_NET_FAILURE);
  int status = check_names(s, {view});
  if (status == 0) status = table_create_imv_view(s, table, view);
  return answer_status(s, status);
}

int table_delete_imv_view_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_delete_imv_view(s, table));
}

// Passes on two optional strings, the columns and the options, as null when they arrived as none.
// Each is wrapped as soon as it is read, so a failure in a later read frees the earlier ones.
int table_update_dbms_stats_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  char *first = nullptr, *second = nullptr;
  int32_t objects = 0;
  bool ok = read_names(s, table) && CH_read_dynamic_string(s->channel, &first) == 0;
  Owned<char> columns(first);
  ok = ok && CH_read_dynamic_string(s->channel, &second) == 0;
  Owned<char> options(second);
  if (!ok || !read_long(s, &objects)) return answer_status(s, GVB_NET_FAILURE);
  int status = check_names(s, {table});
  // A null columns skips the check, since it means that none was given. A given string is checked
  // whole, as one identifier; it is not split here.
  if (status == 0 && columns) status = check_names(s, {columns.get()});
  if (status == 0) status = table_update_dbms_stats(s, table, columns.get(), options.get(), objects);
  return answer_status(s, status);
}

// Dynamic strings of a request, each freed with the list; an empty one arrives as none.
struct DynamicNames {
  // Entries may be null, for an empty name or one that found no memory; free accepts these. The
  // vector's data() serves as the char** the view worker takes.
  std::vector<char*> items;
  ~DynamicNames() {
    for (char* item : items) std::free(item);
  }
  // Reads n names, every one even after a failure: 0, -12 out of memory, -10.
  int read(server_handle* s, int16_t n) {
    // A negative count is a broken request: the status is a network failure from the start and the
    // loop makes no turn.
    int status = n < 0 ? GVB_NET_FAILURE : 0;
    for (int16_t i = 0; i < n; ++i) {
      char* name = nullptr;
      const int rc = CH_read_dynamic_string(s->channel, &name);
      // Only a failure of the channel ends the loop early. After running out of memory the names
      // that follow are still on the channel and must be taken off it, or the next argument would
      // be read from the middle of this list.
      if (rc != 0 && rc != GVB_READ_NO_MEMORY) return GVB_NET_FAILURE;
      if (rc == GVB_READ_NO_MEMORY && status == 0) status = GVB_SERVER_NO_MEMORY;
      // A null is stored too, so positions and size keep matching the count. With n = 3 and no
      // memory for the second name, items holds a pointer, null and a pointer, and the result is
      // -12.
      items.push_back(name);
    }
    return status;
  }
};

// TableCreateView: every column and table name and the construct are read before the answer;
// an empty column name is refused by the identifier check.
int table_create_view_request(server_handle* s) {
  char view[REQ_NAME_SIZE];
  int16_t n = 0, m = 0;
  if (!read_names(s, view) || CH_read_short(s->channel, &n) != 0 || CH_read_short(s->channel, &m) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  // Both lists are declared before the first read, so their destructors free whatever was read,
  // whichever step fails.
  DynamicNames columns, tables;
  int status = columns.read(s, n);
  // The table names are read even when the columns ran out of memory, because they are still on
  // the channel. Only a network failure stops the reading.
  if (status != GVB_NET_FAILURE) {
    const int read = tables.read(s, m);
    // The first error is kept, except that a network failure replaces it. Columns -12 and tables 0
    // give -12; columns -12 and tables -10 give -10, which also skips the construct.
    if (status == 0 || read == GVB_NET_FAILURE) status = read;
  }
  // Zeroed here because the release below runs even when the construct was never read.
  GV_SQL_CONSTRUCT construct{};
  if (status != GVB_NET_FAILURE && CH_read_construct(s->channel, &construct) != 0) status = GVB_NET_FAILURE;
  if (status == 0) status = check_names(s, {view});
  for (char* column : columns.items)
    if (status == 0) status = DB_check_identifier(s->instance, column ? column : "");
  // A missing table name is refused here, before the worker, as an invalid parameter rather than
  // by the identifier check.
  for (char* table : tables.items)
    if (status == 0 && !table) status = GVB_INVALID_PARAM_VALUE;
  // A status of 0 means that both reads ran to their end, so n and m equal the sizes of the two
  // vectors handed over.
  if (status == 0)
    status = table_create_view(s, view, n, m, columns.items.data(), tables.items.data(), &construct);
  GVS_construct_release(&construct);
  return answer_status(s, status);
}

// The distinct values of a statistics answer: count, type, for strings the longest length, then
// each value's row count and value. Without a list: count 0 and type 0.
int write_distinct_values(chanlsys* ch, const GV_DISTINCT_VALUES* values) {
  // A null list counts as an empty one, so the client still gets its two numbers and nothing after
  // them.
  const int32_t n = values ? values->count : 0, type = values ? values->value_type : 0;
  if (CH_write_long(ch, n) != 0 || CH_write_long(ch, type) != 0) return GVB_NET_FAILURE;
  // The longest length is sent ahead of the values, and only when there are some. For "oak" and
  // "birch" it is 5: strlen leaves out the terminator, so a reader has to add room for it.
  if (n > 0 && type == kStringValue) {
    int32_t longest = 0;
    for (int32_t i = 0; i < n; ++i)
      longest = std::max(longest, static_cast<int32_t>(std::strlen(values->entries[i].value.text)));
    if (CH_write_long(ch, longest) != 0) return GVB_NET_FAILURE;
  }
  for (int32_t i = 0; i < n; ++i) {
    const GV_DISTINCT_VALUE& v = values->entries[i];
    // The row count goes first, then the one line below that matches the type writes the value. rc
    // carries the first failure past the remaining lines to the test at the end.
    int rc = CH_write_long(ch, v.count);
    if (rc == 0 && type == 2) rc = CH_write_long(ch, v.value.integer);
    if (rc == 0 && type == 4) rc = CH_write_lfloat(ch, v.value.real);
    if (rc == 0 && type == kStringValue) rc = CH_write_string(ch, v.value.text);
    if (rc == 0 && type == 7) {
      GV_DATE date{};
      // The bytes are copied into a real GV_DATE instead of being read through a cast pointer, so
      // neither alignment nor aliasing rules are at risk.
      std::memcpy(&date, v.value.time, sizeof date);
      rc = CH_write_date(ch, &date);
    }
    if (rc != 0) return GVB_NET_FAILURE;
  }
  return 0;
}

// The statistics answer after a status of 0 or -1003, in the order of the mask's bits.
int write_statistics(chanlsys* ch, int32_t mask, const GV_COLUMN_STATS& stats) {
  // The array's order is the bit order: 1 min, 2 avg, 4 max, 8 stddev. A mask of 0x15 has bits 0,
  // 2 and 4 set, so min, max and then the count are written, with no marker between them; the
  // client must decode by the mask it sent.
  const double values[] = {stats.min, stats.avg, stats.max, stats.stddev};
  for (int bit = 0; bit < 4; ++bit)
    if ((mask & (1 << bit)) && CH_write_lfloat(ch, values[bit]) != 0) return GVB_NET_FAILURE;
  if ((mask & 0x10) && CH_write_long(ch, stats.count) != 0) return GVB_NET_FAILURE;
  if (mask & 0x20) return write_distinct_values(ch, stats.distinct_values);
  return 0;
}

int attribute_stats_request(server_handle* s) {
  char* name = nullptr;
  int32_t mask = 0, maximum = 0;
  // Zeroed before the first read, since the failure path releases it even if the column name
  // already failed and the construct was never reached.
  GV_SQL_CONSTRUCT construct{};
  bool ok = CH_read_dynamic_string(s->channel, &name) == 0;
  Owned<char> column(name);
  ok = ok && read_long(s, &mask) && CH_read_construct(s->channel, &construct) == 0 && read_long(s, &maximum);
  if (!ok) {
    GVS_construct_release(&construct);
    return answer_status(s, GVB_NET_FAILURE);
  }
  GV_COLUMN_STATS stats{};
  const int status = attribute_stats(s, column ? column.get() : "", mask, &construct, maximum, &stats);
  GVS_construct_release(&construct);
  send_status(s->channel, status);
  // The too-many-distinct status is followed by statistics just as 0 is, yet stays the returned
  // result. Only a failed write replaces it.
  int result = status;
  if ((status == 0 || status == TABLE_TOO_MANY_DISTINCT) && write_statistics(s->channel, mask, stats) != 0)
    result = GVB_NET_FAILURE;
  // The distinct values are freed whatever the status was, and only after write_statistics has
  // read them.
  if (stats.distinct_values) GV_free_distinct_values(stats.distinct_values);
  return result;
}

// Each row ties a request code to its handler and the layout of its arguments, in reading order:
// "S l h S" at 85 is name, long, short, name, as table_grant_access_request reads them. A change
// to a handler's reads belongs in its layout as well. Codes 31 and 217 share a handler that looks
// at the request code.
constexpr request_entry kRequests[] = {
    {14, attribute_stats_request, "D l C l"},                // AttributeStats
    {24, table_create_request, "S h K S"},                   // TableCreate
    {25, table_delete_request, "S l"},                       // TableDelete
    {26, table_describe_request, "S"},                       // TableDescribe
    {27, table_list_request, "l"},                           // TableList
    {30, table_get_permissions_request, "S"},                // TableGetPermissions
    {31, table_create_index_request, "S S l l S S"},         // TableCreateIndex
    {32, table_delete_index_request, "S S"},                 // TableDeleteIndex
    {85, table_grant_access_request, "S l h S"},             // TableGrantAccess
    {86, table_revoke_access_request, "S l S"},              // TableRevokeAccess
    {87, table_rename_request, "S S"},                       // TableRename
    {88, table_add_column_request, "S K"},                   // TableAddColumn
    {89, table_drop_column_request, "S S"},                  // TableDropColumn
    {90, table_create_indexes_request, "S h X S"},           // TableCreateIndexes
    {91, table_describe_indexes_request, "S"},               // TableDescribeIndexes
    {92, table_create_view_request, "S V C"},                                  // TableCreateView
    {93, table_lock_request, "S l"},           // TableLock
    {94, table_free_lock_request, "S"},             // TableFreeLock
    {95, table_get_locks_request, "S"},             // TableGetLocks
    {181, table_create_imv_view_request, "S S"},             // TableCreateIMVView
    {182, table_delete_imv_view_request, "S"},               // TableDeleteIMVView
    {195, table_update_dbms_stats_request, "S D D l"},       // TableUpdateDbmsStats
    {208, convert_binary_table, "S l"},          // ConvertBinaryTable
    {217, table_create_index_request, "S D l l S S"},        // TableCreateLongIndex
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run and
// callers need not copy it.
std::span<const request_entry> table_requests() { return kRequests; }
