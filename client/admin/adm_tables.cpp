// Requests on business tables: create, empty and drop, describe and list, privileges, rename,
// columns, indexes, views, table locks, statistics, row-id blocks and multiversion views.
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/adm_tables_shared.h"
#include "system/gvs_filter.h"

namespace gvb_admin {
// Builds the requests on business tables as calls to spine_call, each with a check of the
// arguments, a request code, a writer that puts them on the channel in a fixed order, and a reader
// where there are results. Names are held to a limit and an error code chosen per call, so the
// same bad name can give different codes. The check also prepares values that the writer sends,
// such as the keyword field, and therefore has to run first. Lists and descriptions handed back
// belong to the caller, who returns them to the matching free call at the end.
std::string without_database_part(GV_CONNECTION* connection, const char* table);
}

namespace {

using namespace gvb_admin;

// In GV_table_create lengths from 1 to 159 pass and 160 is refused; view names and the index names
// given to GV_table_create_index are held to this limit too.
constexpr size_t kTableName = 159;
// The longer limit of the calls that take a qualified table name.
constexpr size_t kQualifiedTable = 225;
constexpr size_t kPermissionTable = 193;
// A column definition's name field holds up to 32 characters, with no terminator when full; a
// column named by a text of its own (an index's column too) may have as many.
constexpr size_t kColumnNameText = sizeof(column_def::name);
// Used when an index is deleted; GV_table_create_index holds a new index's name to the shorter
// kTableName.
constexpr size_t kIndexName = 192;
constexpr size_t kOldIndexColumns = 32;
constexpr size_t kViewColumn = 259;
constexpr size_t kUserName = 31;
constexpr int16_t kMaxColumns = 256;
// Servers below this release are not offered spatial column types.
constexpr int32_t kSpatialColumnsRelease = 3020;
constexpr int32_t kLongIndexRelease = 81099;
// The four bits add up to 30. GV_table_list wants at least one of them, so a value of 1 alone is
// refused.
constexpr int32_t kPrivilegeBits = 2 | 4 | 8 | 16;
// Bits 1 to 6, or 126. Bit 0 is outside the mask, so a value of 1 selects nothing.
constexpr int32_t kStatisticsBits = 0x7e;
constexpr const char* kDefaultKeyword = "DEFAULTS";

bool spatial_type(int32_t type) { return type >= 20 && type <= 31; }

// A column type the release takes for a new column: 0 or -53.
int column_type_ok(const GV_CONNECTION* c, int32_t type) {
  // Types 1 to 7 pass for each release and need no release lookup. Type 25 passes from release
  // 3020 on and type 8 is refused for all of them.
  if (type >= 1 && type <= 7) return 0;
  return spatial_type(type) && release_number(c) >= kSpatialColumnsRelease ? 0 : GVS_INVALID_COLUMN_TYPE;
}

int column_name_ok(const char* name) {
  // strnlen stops at the field's size, because a name that fills all 32 characters has no
  // terminator to find. Only an empty name is refused.
  const size_t length = strnlen(name, kColumnNameText);
  return length >= 1 ? 0 : GVS_INVALID_COLUMN_DEF;
}

// A badly formed name is reported as a table that was not found, without asking the server.
int qualified_table_ok(const char* table) { return check_name(table, kQualifiedTable, GVS_TABLE_NOT_FOUND); }
// The table is checked before the user, so its code wins when both are bad.
int grantee_ok(const char* table, const char* user) {
  const int rc = qualified_table_ok(table);
  return rc != 0 ? rc : check_name(user, kUserName, GVB_BAD_LOGIN_USER);
}
// Null and empty have separate codes, and the length is not limited here.
int table_given(const char* table) { return !table ? GVB_INVALID_POINTER : *table ? 0 : GVB_INVALID_PARAM_VALUE; }

// The channel's many read failures come down to two codes: out of memory on the client, or a
// network failure.
int reader_status(int rc) {
  return rc == 0 ? 0 : rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
}

// Drop and truncate are one request: a last value of 1 drops the table, 0 only empties it.
int table_delete(GV_CONNECTION* c, const char* table, int32_t drop) {
  return spine_call(
      c, [&] { return check_name(table, kTableName, GVB_INVALID_PARAM_VALUE, true); }, CH_CMD_TableDelete,
      [&] { return put(c, table) && put_long(c, drop); }, no_results);
}

// A request on a table alone (qualified-name check) with no results.
int table_request(GV_CONNECTION* c, int32_t code, const char* table, int name_code = GVS_TABLE_NOT_FOUND) {
  // A caller can choose the code for a bad name; GV_table_delete_mv_view asks for
  // ADM_NOT_REGISTERED in place of the default.
  return spine_call(
      c, [&] { return check_name(table, kQualifiedTable, name_code); }, code, [&] { return put(c, table); },
      no_results);
}

}  // namespace

extern "C" {

int GV_table_create(GV_CONNECTION* connection, const char* table, int16_t column_count,
                    const GV_COLUMN_DEF* definitions, const char* keyword) {
  // Declared outside the lambdas because the check fills it and the writer sends it later.
  char keyword_out[32];
  return spine_call(
      connection,
      [&] {
        if (!table || !definitions) return GVB_INVALID_POINTER;
        const size_t length = std::strlen(table);
        // The count is tested before the definitions are read. A keyword may have at most 31
        // characters, which leaves one byte of the field for the terminator.
        if (column_count < 1 || column_count > kMaxColumns || length < 1 || length > kTableName ||
            (keyword && std::strlen(keyword) >= sizeof keyword_out))
          return GVB_INVALID_PARAM_VALUE;
        // A table may have one spatial column: with types 1, 25 and 26 the third definition gives
        // ADM_SPATIAL_COLUMN_LIMIT.
        bool spatial_seen = false;
        for (int16_t i = 0; i < column_count; ++i) {
          const column_def& d = definitions[i];
          int rc = column_name_ok(d.name);
          if (rc == 0) rc = column_type_ok(connection, d.column_type);
          if (rc == 0 && spatial_type(d.column_type)) {
            if (spatial_seen) rc = ADM_SPATIAL_COLUMN_LIMIT;
            spatial_seen = true;
          }
          // A size of 0 passes; only a negative one is refused.
          if (rc == 0 && d.size < 0) rc = GVS_INVALID_COLUMN_DEF;
          if (rc != 0) return rc;
        }
        // Reached only when all definitions have passed, so the writer does not run with an
        // unfilled field.
        keyword_field(keyword, kDefaultKeyword, keyword_out);
        return 0;
      },
      CH_CMD_TableCreate,
      [&] {
        // The chain of && stops at the first failed write, so nothing more goes out after a broken
        // one. The order is the order on the wire.
        return put(connection, table) && put_short(connection, column_count) &&
               CH_write_column_def(connection->channel, column_count, definitions) == 0 &&
               put(connection, keyword_out);
      },
      no_results);
}

int GV_table_delete(GV_CONNECTION* connection, const char* table) { return table_delete(connection, table, 1); }

int GV_table_truncate(GV_CONNECTION* connection, const char* table) { return table_delete(connection, table, 0); }

int GV_table_describe(GV_CONNECTION* connection, const char* table, int16_t* count, GV_COLUMN_DEF** definitions) {
  // Kept in the function's frame, since the check computes the name and the writer still needs it.
  std::string name;
  return spine_call(
      connection,
      [&] {
        // The output pointers are tested before they are cleared, and cleared before the table is
        // looked at, so a bad table name leaves a count of 0 and null.
        if (!count || !definitions) return GVB_INVALID_POINTER;
        *count = 0;
        *definitions = nullptr;
        const int rc = table_given(table);
        // Only a name that is neither null nor empty gets this far to have its database part
        // removed.
        if (rc == 0) name = without_database_part(connection, table);
        return rc;
      },
      CH_CMD_TableDescribe, [&] { return put(connection, name.c_str()); },
      [&] { return reader_status(CH_read_column_def(connection->channel, count, definitions)); });
}

int GV_table_list(GV_CONNECTION* connection, int32_t privileges, int32_t* count, char*** names) {
  return spine_call(
      connection,
      [&] {
        if (!count || !names) return GVB_INVALID_POINTER;
        *count = 0;
        *names = nullptr;
        // Any one of the four bits is enough; the value is then sent as given, with bits outside
        // the mask left in.
        return privileges & kPrivilegeBits ? 0 : GVB_INVALID_PARAM_VALUE;
      },
      CH_CMD_TableList, [&] { return put_long(connection, privileges); },
      [&] { return read_name_list(connection, 0, names, count); });
}

int GV_table_get_permissions(GV_CONNECTION* connection, const char* table, int32_t* privileges) {
  // The output pointer is tested before the name, so a null one decides the code when both are
  // bad.
  return spine_call(
      connection,
      [&] { return !privileges ? GVB_INVALID_POINTER : check_name(table, kPermissionTable, GVB_INVALID_PARAM_VALUE, true); },
      CH_CMD_TableGetPermissions, [&] { return put(connection, table); },
      [&] { return get_long(connection, privileges); });
}

int GV_table_rename(GV_CONNECTION* connection, const char* old_name, const char* new_name) {
  return spine_call(
      connection,
      [&] {
        // Null names are caught here, so they give GVB_INVALID_POINTER and not the
        // GVS_TABLE_NOT_FOUND of the name checks below.
        if (!old_name || !new_name) return GVB_INVALID_POINTER;
        const int rc = qualified_table_ok(old_name);
        return rc != 0 ? rc : qualified_table_ok(new_name);
      },
      CH_CMD_TableRename, [&] { return put(connection, old_name) && put(connection, new_name); }, no_results);
}

int GV_table_grant_access(GV_CONNECTION* connection, const char* table, int32_t privileges, int16_t flag,
                          const char* user) {
  return spine_call(
      connection,
      [&] { return grantee_ok(table, user); },
      CH_CMD_TableGrantAccess,
      [&] {
        // The flag travels between the privileges and the user; GV_table_revoke_access sends the
        // same values without it.
        return put(connection, table) && put_long(connection, privileges) && put_short(connection, flag) &&
               put(connection, user);
      },
      no_results);
}

int GV_table_revoke_access(GV_CONNECTION* connection, const char* table, int32_t privileges, const char* user) {
  return spine_call(
      connection,
      [&] { return grantee_ok(table, user); },
      CH_CMD_TableRevokeAccess,
      [&] { return put(connection, table) && put_long(connection, privileges) && put(connection, user); }, no_results);
}

int GV_table_add_column(GV_CONNECTION* connection, const char* table, const GV_COLUMN_DEF* definition) {
  return spine_call(
      connection,
      [&] {
        if (!table || !definition) return GVB_INVALID_POINTER;
        // The checks run from table to column name to column type, and the first failure is
        // returned. The type rule is the one GV_table_create applies, including the release test
        // for spatial types.
        int rc = qualified_table_ok(table);
        if (rc == 0) rc = column_name_ok(definition->name);
        return rc != 0 ? rc : column_type_ok(connection, definition->column_type);
      },
      CH_CMD_TableAddColumn,
      [&] { return put(connection, table) && CH_write_column_def(connection->channel, 1, definition) == 0; },
      no_results);
}

int GV_table_drop_column(GV_CONNECTION* connection, const char* table, const char* column) {
  return spine_call(
      connection,
      [&] {
        if (!table || !column) return GVB_INVALID_POINTER;
        const int rc = qualified_table_ok(table);
        // The column comes as a text of its own here, so it goes through check_name and not
        // column_name_ok, which is made for the fixed field of a definition.
        return rc != 0 ? rc : check_name(column, kColumnNameText, GVS_INVALID_COLUMN_DEF);
      },
      CH_CMD_TableDropColumn, [&] { return put(connection, table) && put(connection, column); }, no_results);
}

// Above release 81099 the column list travels as a string of any length (request 217); older
// servers take at most 32 characters (request 31).
int GV_table_create_index(GV_CONNECTION* connection, const char* table, const char* columns, int32_t unique,
                          int32_t ascending, const char* index_name, const char* keyword) {
  char keyword_out[32];
  // Decided once, because the length check, the request code and the writer must all agree on it.
  // The null test is needed as the release is read before spine_call sees the connection. Release
  // 81099 itself still takes the old form; 81100 takes the long one.
  const bool long_list = connection && release_number(connection) > kLongIndexRelease;
  return spine_call(
      connection,
      [&] {
        if (!table || !columns || !index_name) return GVB_INVALID_POINTER;
        // These lengths are taken only after the null tests above, since strlen needs real
        // strings.
        const size_t table_length = std::strlen(table), index_length = std::strlen(index_name);
        if (table_length < 1 || table_length > kTableName || index_length < 1 || index_length > kTableName ||
            !*columns || (keyword && std::strlen(keyword) >= sizeof keyword_out) ||
            (!long_list && std::strlen(columns) > kOldIndexColumns))
          return GVB_INVALID_PARAM_VALUE;
        keyword_field(keyword, "", keyword_out);
        return 0;
      },
      long_list ? CH_CMD_TableCreateLongIndex : CH_CMD_TableCreateIndex,
      [&] {
        // The column list is the only value written differently in the two forms; the values
        // around it keep the same places.
        return put(connection, table) && (long_list ? put_dynamic(connection, columns) : put(connection, columns)) &&
               put_long(connection, unique) && put_long(connection, ascending) && put(connection, index_name) &&
               put(connection, keyword_out);
      },
      no_results);
}

int GV_table_delete_index(GV_CONNECTION* connection, const char* table, const char* index_name) {
  return spine_call(
      connection,
      [&] {
        // The index name is required, while the table may be null.
        const int rc = check_name(index_name, kIndexName, GVB_INVALID_PARAM_VALUE, true);
        if (rc != 0) return rc;
        // A null table skips the length test and is sent as an empty string, so the request has
        // the same number of values either way.
        return table && std::strlen(table) > kQualifiedTable ? GVB_INVALID_PARAM_VALUE : 0;
      },
      CH_CMD_TableDeleteIndex, [&] { return put(connection, table ? table : "") && put(connection, index_name); },
      no_results);
}

int GV_table_create_indexes(GV_CONNECTION* connection, const char* table, int16_t count,
                            const GV_INDEX_DEF* definitions, const char* keyword) {
  char keyword_out[32];
  return spine_call(
      connection,
      [&] {
        // Tested ahead of the name check so that a null table gives GVB_INVALID_POINTER and not
        // GVS_TABLE_NOT_FOUND.
        if (!table || !definitions) return GVB_INVALID_POINTER;
        int rc = qualified_table_ok(table);
        if (rc != 0) return rc;
        if (count <= 0) return GVB_INVALID_PARAM_VALUE;
        for (int16_t i = 0; i < count; ++i) {
          const GV_INDEX_DEF& d = definitions[i];
          const size_t name_length = strnlen(d.name, sizeof d.name);
          // Unlike a column name, an index name must leave room for its terminator: one that fills
          // the whole field is refused.
          if (name_length < 1 || name_length >= sizeof d.name) return GVB_INVALID_PARAM_VALUE;
          if (!d.ascending) return GVB_INVALID_POINTER;
          // The column count and the array are both tested before the loop below reads
          // d.columns[k].
          if (d.num_columns < 1) return GVB_INVALID_PARAM_VALUE;
          if (!d.columns) return GVB_INVALID_POINTER;
          for (int16_t k = 0; k < d.num_columns; ++k)
            if ((rc = check_name(d.columns[k], kColumnNameText, GVB_INVALID_PARAM_VALUE, true)) != 0) return rc;
        }
        // Runs after the last definition has passed, so one bad index stops the whole request
        // before anything is sent.
        keyword_field(keyword, "", keyword_out);
        return 0;
      },
      CH_CMD_TableCreateIndexes,
      [&] {
        return put(connection, table) && put_short(connection, count) &&
               CH_write_index_def(connection->channel, count, definitions) == 0 &&
               put(connection, keyword_out);
      },
      no_results);
}

int GV_table_describe_indexes(GV_CONNECTION* connection, const char* table, int16_t* count,
                              GV_INDEX_DEF** definitions) {
  return spine_call(
      connection,
      [&] {
        if (!count || !definitions) return GVB_INVALID_POINTER;
        *count = 0;
        *definitions = nullptr;
        // The outputs have been cleared by now, so a bad table name still leaves a count of 0 and
        // null. The returned count is needed again when the definitions are freed.
        return qualified_table_ok(table);
      },
      CH_CMD_TableDescribeIndexes, [&] { return put(connection, table); },
      [&] { return reader_status(CH_read_index_def(connection->channel, count, definitions)); });
}

int GV_table_create_view(GV_CONNECTION* connection, const char* view, int16_t view_column_count,
                         int16_t table_column_count, char** view_columns, char** table_columns,
                         const GV_SQL_CONSTRUCT* construct) {
  // Without view column names the count is taken as 0, so that the number on the wire and the
  // loops over view_columns agree.
  const int16_t view_count = view_columns ? view_column_count : 0;
  return spine_call(
      connection,
      [&] {
        if (!view || !construct || !table_columns) return GVB_INVALID_POINTER;
        if (table_column_count < 1 || table_column_count > kMaxColumns) return GVB_INVALID_PARAM_VALUE;
        // The names and their count must fit together: an array needs 1 to 256 names, and a null
        // array needs a count of exactly 0.
        if (view_columns && (view_column_count < 1 || view_column_count > kMaxColumns)) return GVB_INVALID_PARAM_VALUE;
        if (!view_columns && view_column_count != 0) return GVB_INVALID_PARAM_VALUE;
        int rc = check_name(view, kTableName, GVB_INVALID_PARAM_VALUE, true);
        if (rc != 0) return rc;
        // A construct with no tables may have a null array; with a positive count the loop below
        // would read through it.
        if (construct->num_tables > 0 && !construct->tables) return GVB_INVALID_POINTER;
        // SIZE_MAX puts no practical limit on the length of a table name in the construct.
        for (int32_t i = 0; i < construct->num_tables; ++i)
          if ((rc = check_name(construct->tables[i], SIZE_MAX, GVB_INVALID_PARAM_VALUE, true)) != 0) return rc;
        for (int16_t i = 0; i < table_column_count; ++i)
          if ((rc = check_name(table_columns[i], kViewColumn, GVS_INVALID_COLUMN_DEF, true)) != 0) return rc;
        for (int16_t i = 0; i < view_count; ++i)
          if ((rc = check_name(view_columns[i], kViewColumn, GVS_INVALID_COLUMN_DEF, true)) != 0) return rc;
        return 0;
      },
      CH_CMD_TableCreateView,
      [&] {
        // Both counts go ahead of the names, so the receiver knows how many strings belong to each
        // list. With 2 view columns and 3 table columns, five names follow.
        bool ok = put(connection, view) && put_short(connection, view_count) && put_short(connection, table_column_count);
        // ok is tested before each write, so the first failure ends both loops and also keeps the
        // construct from being written.
        for (int16_t i = 0; ok && i < view_count; ++i) ok = put_dynamic(connection, view_columns[i]);
        for (int16_t i = 0; ok && i < table_column_count; ++i) ok = put_dynamic(connection, table_columns[i]);
        return ok && CH_write_construct(connection->channel, construct) == 0;
      },
      no_results);
}

int GV_table_lock(GV_CONNECTION* connection, const char* table, int32_t mode) {
  return spine_call(
      connection,
      [&] {
        const int rc = table_given(table);
        // Modes 1 and 2 are the ones accepted; any other value, 0 included, gives
        // ADM_INVALID_LOCK_MODE once the table name has passed.
        return rc != 0 ? rc : mode == 1 || mode == 2 ? 0 : ADM_INVALID_LOCK_MODE;
      },
      CH_CMD_TableLock, [&] { return put(connection, table) && put_long(connection, mode); }, no_results);
}

int GV_table_free_lock(GV_CONNECTION* connection, const char* table) {
  return spine_call(
      connection, [&] { return table_given(table); }, CH_CMD_TableFreeLock, [&] { return put(connection, table); },
      no_results);
}

int GV_table_get_locks(GV_CONNECTION* connection, const char* table, int32_t* count, GV_TABLE_LOCK** locks) {
  return spine_call(
      connection,
      [&] {
        // The caller frees the returned array with GV_table_free_locks, which takes the array
        // first and the count second.
        if (!count || !locks) return GVB_INVALID_POINTER;
        *count = 0;
        *locks = nullptr;
        return table_given(table);
      },
      CH_CMD_TableGetLocks, [&] { return put(connection, table); },
      [&] { return read_record_list(connection, CH_read_gv_table_lock_list, count, locks); });
}

// The table is described first only to learn that it exists.
int GV_table_update_dbms_stats(GV_CONNECTION* connection, const char* table, const char* first, const char* second,
                               int32_t mask) {
  return spine_call(
      connection,
      [&] {
        if (!table) return GVB_INVALID_POINTER;
        // Either a statistics bit or a non-empty first text is needed. Mask 1 passes only with
        // that text, and so does -1, because a negative mask is refused even though its bits
        // overlap.
        if (!(mask >= 0 && (mask & kStatisticsBits)) && !(first && *first)) return GVB_INVALID_PARAM_VALUE;
        int16_t count = 0;
        GV_COLUMN_DEF* definitions = nullptr;
        // This is a complete request with its own answer, made inside the check so that it is
        // finished before the statistics request is written. Only GVS_TABLE_NOT_FOUND stops the
        // call; another failure lets it go on.
        const int described = GV_table_describe(connection, table, &count, &definitions);
        // The descriptions are not used, so they are freed before the result is looked at; after a
        // failure the pointer may be null, which free accepts.
        GV_table_free_descriptions(definitions);
        if (described == GVS_TABLE_NOT_FOUND) return described;
        return qualified_table_ok(table);
      },
      CH_CMD_TableUpdateDbmsStats,
      [&] {
        // The two texts are optional, and a null one is sent as an empty string to keep its place
        // in the request.
        return put(connection, table) && put_dynamic(connection, first ? first : "") &&
               put_dynamic(connection, second ? second : "") && put_long(connection, mask);
      },
      no_results);
}

int GV_table_get_ids(GV_CONNECTION* connection, const char* table, int32_t wanted, int32_t* first_id, int32_t* count) {
  return spine_call(
      connection,
      [&] {
        // first_id and count are not cleared here, so the caller should read them only after a
        // result of 0. The count is read from the answer and need not be assumed equal to wanted.
        if (!table || !first_id || !count) return GVB_INVALID_POINTER;
        return *table && wanted > 0 ? 0 : GVB_INVALID_PARAM_VALUE;
      },
      CH_CMD_RowIdsGetRangeByName, [&] { return put(connection, table) && put_long(connection, wanted); },
      [&] { return get_long(connection, first_id) == 0 ? get_long(connection, count) : GVB_NET_FAILURE; });
}

int GV_table_return_ids(GV_CONNECTION* connection, const char* table, int32_t first_id, int32_t count) {
  return spine_call(
      connection,
      [&] {
        if (!table) return GVB_INVALID_POINTER;
        // A block may start at id 0, but it must hold at least one id.
        return *table && first_id >= 0 && count > 0 ? 0 : GVB_INVALID_PARAM_VALUE;
      },
      CH_CMD_RowIdsReturnRangeByName,
      [&] { return put(connection, table) && put_long(connection, first_id) && put_long(connection, count); },
      no_results);
}

int GV_table_create_mv_view(GV_CONNECTION* connection, const char* table, const char* view) {
  return spine_call(
      connection,
      [&] {
        if (!table || !view) return GVB_INVALID_POINTER;
        // A bad table name counts as a table that is not registered; a bad view name gives
        // GVB_INVALID_PARAM_VALUE.
        const int rc = check_name(table, kQualifiedTable, ADM_NOT_REGISTERED);
        return rc != 0 ? rc : check_name(view, kTableName, GVB_INVALID_PARAM_VALUE);
      },
      CH_CMD_TableCreateIMVView, [&] { return put(connection, table) && put(connection, view); }, no_results);
}

int GV_table_delete_mv_view(GV_CONNECTION* connection, const char* table) {
  return table_request(connection, CH_CMD_TableDeleteIMVView, table, ADM_NOT_REGISTERED);
}

// The definitions are one block, so no count is needed, and null is accepted.
void GV_table_free_descriptions(GV_COLUMN_DEF* definitions) { std::free(definitions); }

void GV_table_free_list(int32_t count, char** names) { free_string_list(count, names); }

void GV_table_free_index_descriptions(int16_t count, GV_INDEX_DEF* definitions) {
  // The count must be the one GV_table_describe_indexes returned, as it is passed on to the
  // routine that frees the definitions.
  if (definitions) GVS_index_defs_free(count, definitions);
}

void GV_table_free_locks(GV_TABLE_LOCK* locks, int32_t count) {
  // The count only guards the call: a negative one leaves the array alone, while 0 or more frees
  // it whole.
  if (count >= 0) std::free(locks);
}

}  // extern "C"
