// Table creation and description: see layer_table.h.
#include "svrsys/layer/layer_table.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "svrsys/db_catalog.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_tables.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"


namespace {

// The column definitions of a prepared query (the sizes and types it also reports are not kept).
int describe_columns(SQLHSTMT* statement, int* count, DB_COLUMN_DEF** columns) {
  // Both arrays start null and free accepts null, so the two frees need no test for arrays the
  // call did not allocate.
  int32_t* sizes = nullptr;
  int16_t* types = nullptr;
  const int status = db_describe_select(nullptr, statement, count, columns, &sizes, &types);
  std::free(sizes);
  std::free(types);
  return status;
}

// DB_table_create adds this integer column beside a shape column, and DB_table_describe leaves it
// out of its result. Both compare the name without regard to case.
constexpr const char* kRowIdColumn = "GV_ROW_ID";
constexpr int kSqlBlob = -98;
constexpr int kNotAnIdentifier = DB_NOT_AN_IDENTIFIER;

// CLI calls take a non-const pointer, hence the casts. The pointer is into the string's own
// buffer, so the string must stay alive and unchanged while the statement uses it.
SQLCHAR* sql_text(const std::string& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// Names reach DDL only when they can stand unquoted (no quote, blank or separator in them).
bool is_identifier(const char* name) { return db_check_sql_names({name}) == 0; }

// Resets the code alone; the other fields of the instance error record keep what they held.
void clear_error_code() { db_instance_xerr()->error_code = 0; }

// The type names as the database spells them. The struct only points at the texts, and nothing
// here frees them.
struct TypeNames {
  const char* integer = nullptr;
  const char* smallint = nullptr;
  const char* varchar = nullptr;
  const char* dbl = nullptr;
  const char* decimal = nullptr;
  const char* blob = nullptr;
};

// Looks up all six names whether or not the table needs them, so one failed look-up stops a create
// or an added column before its SQL is built. The names after the failed one stay null.
int look_up_type_names(TypeNames* names) {
  const std::pair<int, const char**> wanted[] = {{SQL_INTEGER, &names->integer}, {SQL_SMALLINT, &names->smallint},
                                                 {SQL_VARCHAR, &names->varchar}, {SQL_DOUBLE, &names->dbl},
                                                 {SQL_DECIMAL, &names->decimal}, {kSqlBlob, &names->blob}};
  for (const auto& [type, out] : wanted)
    if (int status = DB_get_data_type(type, out); status != 0) return status;
  return 0;
}

// Indexed by column type minus 20, so the order is fixed: 20 gives ST_Point, 25
// ST_GeometryCollection and 30 ST_MultiPolygon.
const char* const kShapeTypes[] = {"ST_Point",       "ST_Curve",         "ST_LineString",  "ST_Surface",
                                   "ST_Polygon",     "ST_GeometryCollection", "ST_MultiSurface", "ST_MultiCurve",
                                   "ST_MultiPoint",  "ST_MultiLineString",    "ST_MultiPolygon"};

// Types 20 to 30 name one particular spatial type; 8 and 31 are shapes too, but type_text writes
// them as the general ST_Geometry.
bool is_shape_type(int type) { return type == 8 || type == 31 || (type >= 20 && type <= 30); }

// The result is cut at 511 characters, so this suits short fragments. Texts of open length, such
// as the LOB clause, are appended to the result instead of being passed through the pattern.
std::string format(const char* pattern, auto... values) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

// The sizes by which a described column is re-created as its own type: a REAL (a float of
// 7 digits without scale, which no DECIMAL is described as), a DATE and a TIME (a date of
// any other size is a TIMESTAMP), and the longest VARCHAR (longer strings are LONG VARCHAR).
constexpr int kRealSize = 7;
constexpr int kDateSize = 10;
constexpr int kTimeSize = 8;
constexpr int kVarcharLimit = 32672;

// The type text of one column (the blanks as the create writes them); for an added column the
// blob takes no LOB clause. Returns 0, -56 or -53.
int type_text(const DB_COLUMN_DEF& c, const TypeNames& names, const std::string& lob_clause,
              const std::string& lob_size, bool adding, std::string* out) {
  // The accepted cases use the comma operator: the text is assigned first, then 0 is returned. On
  // a refusal *out is left as it was. Each text starts with a blank, so it can follow the column
  // name directly.
  const int size = c.size, digits = c.decimal_digits;
  switch (c.column_type) {
    case 1:
      if (size <= 5 && digits == 0) return *out = format(" %s", names.smallint), 0;
      return DB_TABLE_INVALID_COLUMN;
    case 2:
      // Size 0 means that no size was given and 10 is the full width of an INTEGER. Sizes 5 to 9
      // become a DECIMAL of that width, so 7 gives DECIMAL(7,0), while 1 to 4 are refused here and
      // belong to case 1.
      if (digits == 0 && (size == 0 || size == 10)) return *out = format(" %s", names.integer), 0;
      if (digits == 0 && size >= 5 && size <= 9) return *out = format(" %s(%d,0)", names.decimal, size), 0;
      return DB_TABLE_INVALID_COLUMN;
    case 3:
      if (size == 0 && digits == 0) return *out = format(" %s(6,2)", names.decimal), 0;
      // This must be tested apart from the next line, which takes only sizes below 7 with at least
      // one decimal digit: 6 and 2 give DECIMAL(6,2), while 7 and 0 are a REAL.
      if (size == kRealSize && digits == 0) return *out = " REAL", 0;  // a described REAL
      if (size < 7 && digits >= 1) return *out = format(" %s(%d,%d)", names.decimal, size, digits), 0;
      return DB_TABLE_INVALID_COLUMN;
    case 4:
      if (size == 0 && digits == 0) return *out = format(" %s", names.dbl), 0;
      // The precision is capped at 31, the most a DB2 DECIMAL can have, and the digits are kept:
      // 38 and 8 become DECIMAL(31,8).
      if (size >= 7 && digits >= 0) return *out = format(" %s(%d,%d)", names.decimal, size > 31 ? 31 : size, digits), 0;
      return DB_TABLE_INVALID_COLUMN;
    case 5:
      if (size == 0 && digits == 0) return *out = format(" %s(254)", names.varchar), 0;
      // The limit itself still fits a VARCHAR: 32672 gives VARCHAR(32672), and 32673 is the first
      // size to become LONG VARCHAR.
      if (size > kVarcharLimit) return *out = " LONG VARCHAR", 0;
      if (size >= 1) return *out = format(" %s(%d)", names.varchar, size), 0;
      return DB_TABLE_INVALID_COLUMN;
    case 6:
      if (adding) {
        if (size == 0 && digits == 0) return *out = format(" %s(1M) ", names.blob), 0;
        if (size >= 1) return *out = format(" %s(%d) ", names.blob, size), 0;
        return DB_TABLE_INVALID_COLUMN;
      }
      if (size == 0 && digits == 0) return *out = format(" %s(1M) ", names.blob) + lob_clause, 0;
      // The largest 32-bit value stands for "as configured": the size text comes from the
      // keyword's LOB_SIZE, or is 1M without one. This test must come before the next, which the
      // same size would also satisfy.
      if (size == 2147483647) return *out = format(" %s(%s) ", names.blob, lob_size.c_str()) + lob_clause, 0;
      // Blobs this large carry their own NOT LOGGED and take no LOB clause, since the clause may
      // itself say LOGGED.
      if (size >= 1073741284) return *out = format(" %s(%d) NOT LOGGED ", names.blob, size), 0;
      if (size >= 1) return *out = format(" %s(%d) ", names.blob, size) + lob_clause, 0;
      return DB_TABLE_INVALID_COLUMN;
    case 7:
      if (size == kDateSize) return *out = " DATE", 0;
      if (size == kTimeSize) return *out = " TIME", 0;
      return *out = " TIMESTAMP", 0;
    default:
      if (!is_shape_type(c.column_type)) return DB_TABLE_INVALID_TYPE;
      char schema_format[32];
      // The call fills in a printf pattern, which format() below completes with the spatial type's
      // name.
      db_make_gse_schema_format(schema_format);
      const char* type = (c.column_type >= 20 && c.column_type <= 30) ? kShapeTypes[c.column_type - 20] : "ST_Geometry";
      return *out = format(schema_format, type), 0;
  }
}

// The DBTUNE parameters of a keyword; -87 when the keyword has no entry of its own.
int keyword_params(const char* keyword, DBTUNE_LAYER_PARAMS* params) {
  // A status of 0 does not prove that the keyword exists, as the parameters may come from another
  // entry. The score tells the two apart.
  int status = db_dbtune_get_layer_params(params, keyword);
  if (status != 0) return status;
  return params->score < DBTUNE_SCORE_OWN ? DB_TABLE_INVALID_KEYWORD : 0;
}

// Moves the statement's diagnostic into the instance error record. It must run while the handle is
// still open, so callers free the statement afterwards.
int store_failure(SQLHSTMT* statement, SQLRETURN rc) {
  db_set_instance_xerr(db_get_diag_rec(statement, rc));
  return GVB_DBMS_ERROR;
}

// Binds the texts, in order, as the statement's character parameters.
SQLRETURN bind_texts(SQLHSTMT statement, const std::vector<std::string>& values) {
  // Parameters are bound by address and read at SQLExecute, so the vector must outlive the
  // execution and not change in between. The null indicator means that each text ends at its
  // terminator, and the added 1 keeps the column size above 0 for an empty text.
  for (size_t i = 0; i < values.size(); ++i) {
    SQLRETURN rc = SQLBindParameter(statement, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                    SQL_VARCHAR, values[i].size() + 1, 0, const_cast<char*>(values[i].c_str()), 0,
                                    nullptr);
    // SQL_SUCCESS_WITH_INFO counts as a failure here, and the callers test the result in the same
    // strict way.
    if (rc != SQL_SUCCESS) return rc;
  }
  return SQL_SUCCESS;
}

std::string current_user() {
  char user[64] = {0};
  db_get_current_user(user);
  return user;
}

// ---- views: the one layer and raster column a view exposes ----

struct ViewFind {
  // The id pointers are both input and output: a nonzero id means that a column of that kind was
  // already found. They must therefore be 0 when DB_table_create_view is called, which does not
  // clear them itself.
  DB_INSTANCE* instance;
  int32_t* layer_id;
  char* spatial_column;
  int32_t* raster_id;
  char* raster_column;
};

// The target must have room for 32 bytes; a longer name is cut to 31 characters.
void copy_name(char* out, const char* name) {
  std::snprintf(out, 32, "%s", name);
}

// Looks the column up as a layer's spatial column first, and as a raster column only when no such
// layer exists. For an ordinary column the raster look-up's DB_NO_RASTER_COLUMN comes back, which
// the callers let pass.
int check_column(const ViewFind& f, const char* owner, const char* table, const char* column, const char* view_column) {
  std::string qualified = std::string(owner) + "." + table;
  LAYER* layer = nullptr;
  int status = DB_layer_get_info_by_table_name(f.instance, nullptr, qualified.c_str(), column, owner, &layer);
  if (status == 0) {
    // The test is on the id alone, so selecting the same spatial column twice is refused just like
    // two different ones.
    if (*f.layer_id != 0) return DB_TABLE_TWO_SPATIAL_COLUMNS;
    *f.layer_id = layer->layer_id;
    // The caller gets the name the column has in the view; the table's own name serves only when
    // the view does not rename its columns.
    copy_name(f.spatial_column, view_column ? view_column : column);
    return 0;
  }
  if (status != DB_LAYER_MISSING) return 0;  // neither, as the look-up cannot tell
  rastercolumn record{};
  status = db_hook_rastercolumn_get_info_by_name(f.instance, nullptr, qualified.c_str(), column, owner, &record);
  if (status != 0) return status;
  if (*f.raster_id != 0) return DB_TABLE_TWO_RASTER_COLUMNS;
  *f.raster_id = record.column.rastercolumn_id;
  copy_name(f.raster_column, view_column ? view_column : column);
  return 0;
}

// Expands a "*" by preparing, but not executing, a query on the table, so that its columns come in
// the order the view has them. On entry *j is the star's position among the view's columns, and
// view_columns, when given, needs a name for each expanded column.
int check_all_columns(const ViewFind& f, const char* owner, const char* table, char** view_columns, int* j) {
  DbTableName name;
  if (int status = name.assign(owner, table)) return status;
  const std::string text = "SELECT * FROM " + name.sql();
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0);
  if (status != 0) {
    if (status == GVB_DBMS_ERROR) return status;
    // Other nonzero values are taken as a CLI return code with a diagnostic on the handle. A
    // missing table or column gets its own status from it, and anything else becomes
    // GVB_DBMS_ERROR.
    DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, status);
    db_set_instance_xerr(record);
    return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING, GVB_DBMS_ERROR);
  }
  int count = 0;
  DB_COLUMN_DEF* columns = nullptr;
  status = describe_columns(&statement.handle, &count, &columns);
  if (status != 0) return status;
  int result = 0;
  for (int k = 0; k < count; ++k) {
    const char* view_column = view_columns ? view_columns[*j + k] : nullptr;
    status = check_column(f, owner, table, ColumnName(columns[k]).c_str(), view_column);
    // A column that is neither spatial nor raster is the normal case and does not stop the loop.
    if (status != 0 && status != DB_NO_RASTER_COLUMN) {
      result = status;
      break;
    }
  }
  std::free(columns);
  // Moves on by one less than the column count because the caller's loop adds the last step. With
  // "a.*, b.x" and three columns in a, the star covers positions 0 to 2, *j becomes 2, and b.x is
  // then looked up at position 3.
  if (result == 0 && count > 0) *j += count - 1;
  return result;
}

// Walks the select list with two positions: i counts select entries and j the view's columns. They
// part as soon as a "*" stands for several columns. If nothing is found the ids keep their 0 and
// the result is still 0.
int find_spatial_columns(const ViewFind& f, int select_count, char** select_columns, char** view_columns,
                         const GV_SQL_CONSTRUCT* construct) {
  const std::string user = current_user();
  int j = 0;
  for (int i = 0; i < select_count; ++i, ++j) {
    char database[32] = {0}, owner[32] = {0}, table[160] = {0}, column[33] = {0};
    const char* text = select_columns[i];
    db_parse_column_name(f.instance, text, user.c_str(), database, owner, table, column);
    int dots = 0;
    for (const char* p = text; *p; ++p) dots += *p == '.';
    // Only a text with two dots or more, such as owner.table.column, names an owner. For any other
    // text the owner left by the parse is dropped, and the tables of the FROM list are searched
    // instead.
    if (dots < 2) owner[0] = '\0';
    const bool star = std::strcmp(column, "*") == 0;
    if (owner[0]) {
      int status = star ? check_all_columns(f, owner, table, view_columns, &j)
                        : check_column(f, owner, table, column, view_columns ? view_columns[j] : nullptr);
      if (status != 0 && status != DB_NO_RASTER_COLUMN) return status;
      continue;
    }
    for (int t = 0; t < construct->num_tables; ++t) {
      char t_database[32] = {0}, t_owner[32] = {0}, t_table[160] = {0};
      // "table alias": the name is the first word.
      std::string name(construct->tables[t]);
      name = name.substr(0, name.find(' '));
      db_parse_table_name(f.instance, name.c_str(), user.c_str(), t_database, t_owner, t_table);
      // A table named in the select entry limits the search to FROM tables of that name; a bare
      // column is tried against each one in turn.
      if (table[0] && strcasecmp(table, t_table) != 0) continue;
      int status = star ? check_all_columns(f, t_owner, t_table, view_columns, &j)
                        : check_column(f, t_owner, t_table, column, view_columns ? view_columns[j] : nullptr);
      // A status of 0 ends the search, so the first table in FROM order that settles the entry
      // wins. DB_NO_RASTER_COLUMN goes on to the next table, and other failures end the whole
      // check.
      if (status == 0) break;
      if (status != DB_NO_RASTER_COLUMN) return status;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// Turns the entity flags into a single code: 1 for points, 3 for lines, 5 for areas, plus 6 for
// multipart. For example 0x40010 is area and multipart, so 5 + 6 = 11.
int db_layer_geometry_type(int32_t eflags, int32_t* geometry_type) {
  const bool point = eflags & 2, line = eflags & (4 | 8), area = eflags & 16;
  const bool multipart = eflags & 0x40000;
  int code = 0;
  // Bits 4 and 8 together still count as one kind, line. When no kind or more than one is allowed
  // the code stays 0, and the multipart flag then adds nothing.
  if (point + line + area == 1) code = point ? 1 : line ? 3 : 5;
  if (code && multipart) code += 6;
  *geometry_type = code;
  return 0;
}

// Checks the names and types while it builds one CREATE TABLE text, so a refused column returns
// before any table is made. The table takes its storage and LOB settings from the keyword, if one
// is given.
int DB_table_create(void* context, const char* table_name, int32_t count, const DB_COLUMN_DEF* columns,
                    const char* keyword, int32_t storage_kind) {
  clear_error_code();
  TypeNames names;
  if (int status = look_up_type_names(&names); status != 0) return status;
  DbTableName name;
  if (int status = name.parse(static_cast<DB_INSTANCE*>(context), table_name)) return status;
  // Every column's name is checked before anything is made.
  for (int i = 0; i < count; ++i)
    if (int status = db_check_column_name(ColumnName(columns[i]).c_str())) return status;

  int row_id = -1;
  for (int i = 0; i < count; ++i)
    if (strcasecmp(ColumnName(columns[i]).c_str(), kRowIdColumn) == 0) {
      // A caller may pass the row-id column itself, but only as a nullable integer. A column that
      // is both NOT NULL and of the wrong type is reported as NOT NULL.
      row_id = i;
      if (columns[i].column_type != SB_COLUMN_INTEGER || columns[i].nullable == 0)
        return columns[i].nullable == 0 ? DB_TABLE_COLUMN_NOT_NULL : DB_TABLE_WRONG_COLUMN_TYPE;
      break;
    }

  // These values hold when there is no keyword: blobs of 1M, no LOB clause and no storage clause.
  std::string lob_clause, lob_size = "1M", storage;
  const bool with_keyword = keyword && *keyword;
  if (with_keyword) {
    auto* params = new (std::nothrow) DBTUNE_LAYER_PARAMS{};
    if (!params) return GVB_SERVER_NO_MEMORY;
    int status = keyword_params(keyword, params);
    if (status == 0) {
      // An empty option falls back to a logged, uncompacted LOB. The blank at the end keeps the
      // clause apart from what follows it in the column list.
      lob_clause = std::string(params->LOB_OPTION[0] ? params->LOB_OPTION : " LOGGED NOT COMPACT") + " ";
      if (params->LOB_SIZE[0]) lob_size = params->LOB_SIZE;
      // An adds or deletes table takes its own storage text; any other kind takes that of the base
      // table.
      storage = storage_kind == DB_TABLE_STORAGE_ADDS      ? params->A_STORAGE
                : storage_kind == DB_TABLE_STORAGE_DELETES ? params->D_STORAGE
                                                           : params->B_STORAGE;
    }
    // Freed before the status is tested, so a refused keyword releases it too. What the create
    // needs has been copied into the strings by now.
    delete params;
    if (status != 0) return status;
  }

  std::string text = "CREATE TABLE " + name.sql() + " (";
  int shapes = 0;
  for (int i = 0; i < count; ++i) {
    const DB_COLUMN_DEF& c = columns[i];
    if (i) text += ", ";
    // The caller's row-id column is written as a plain nullable INTEGER under the fixed name,
    // whatever spelling and size came with it.
    if (i == row_id) {
      text += format("%s %s ", kRowIdColumn, names.integer);
      continue;
    }
    std::string type;
    int status = type_text(c, names, lob_clause, lob_size, false, &type);
    if (status == DB_TABLE_INVALID_TYPE) std::fprintf(stderr, "DB_table_create()::Invalid column type (%d)\n", c.column_type);
    if (status != 0) return status;
    text += db_sql_column(ColumnName(c).c_str()) + type;
    const bool shape = is_shape_type(c.column_type);
    // One shape column per table is the limit; the second one met ends the create.
    if (shape && ++shapes > 1) return DB_TABLE_TWO_SPATIAL_COLUMNS;
    if (c.nullable != 1) text += " NOT NULL";
    if (shape) {
      if (c.nullable != 1) return DB_TABLE_COLUMN_NOT_NULL;
      // A table with a shape needs the row-id column, so it is added right after the shape when
      // the caller did not pass one. Columns NAME and SHAPE thus produce NAME, SHAPE, GV_ROW_ID.
      if (row_id < 0) text += format(", %s %s ", kRowIdColumn, names.integer);
    }
  }
  text += ") ";
  if (!storage.empty()) text += storage;

  DbStatement statement;
  int status = db_open_cursor(nullptr, &statement.handle);
  if (status != 0) return status;
  SQLRETURN rc = SQLPrepare(statement.handle, sql_text(text), SQL_NTS);
  if (SQL_SUCCEEDED(rc)) rc = SQLExecute(statement.handle);
  if (SQL_SUCCEEDED(rc)) {
    // The statement is closed first and the commit then makes the new table permanent.
    db_free_stmt(&statement.handle);
    db_commit();
    return 0;
  }
  // The diagnostic is read while the handle is still open. An existing table is an expected answer
  // and returns without touching the instance error record; other failures are stored there with
  // the table's name appended.
  DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, rc);
  if (db_status_of_diag(&record, DB_DIAG_TABLE_EXISTS, 0) == DB_TABLE_EXISTS) return DB_TABLE_EXISTS;
  std::fprintf(stderr, "DB_table_create() Execute Error (%d)\n", rc);
  db_set_instance_xerr(record);
  db_append_xerr_text(name.text().c_str());
  return GVB_DBMS_ERROR;
}

// Closes the gap in place and lowers *count. The array is not reallocated, so the slot after the
// new end holds stale data. Only the first match goes, and a list without the column is left as it
// is.
int db_table_remove_row_id_column(int16_t* count, DB_COLUMN_DEF* columns) {
  for (int i = 0; i < *count; ++i)
    if (strcasecmp(ColumnName(columns[i]).c_str(), kRowIdColumn) == 0) {
      std::memmove(&columns[i], &columns[i + 1], sizeof(DB_COLUMN_DEF) * static_cast<size_t>(*count - i - 1));
      --*count;
      break;
    }
  return 0;
}

// Finds the spatial column in two steps: the layer cache first, then a query on the layers table.
// The second step frees the statement in *place and reuses the handle, so the caller must be done
// with it.
int db_table_mark_spatial_columns(int32_t count, DB_COLUMN_DEF* columns, const char* table_name, SQLHSTMT* place) {
  char database[32] = {0}, owner[32] = {0}, table[160] = {0};
  const std::string user = current_user();
  db_parse_table_name(nullptr, table_name, user.c_str(), database, owner, table);
  // The size and digits described for the stored type say nothing about a shape, so they are
  // cleared along with the change of type.
  auto mark = [](DB_COLUMN_DEF& c) {
    c.column_type = SB_COLUMN_SHAPE;
    c.size = 0;
    c.decimal_digits = 0;
  };
  std::vector<std::string> candidates;
  for (int i = 0; i < count; ++i) {
    // A cache hit settles the matter: that one column is marked and no query is made.
    if (columns[i].column_type == SB_COLUMN_BLOB &&
        db_layer_cache_has_column(nullptr, database, owner, table, ColumnName(columns[i]).c_str()) == 1) {
      mark(columns[i]);
      return 0;
    }
  }
  bool any_blob = false;
  for (int i = 0; i < count; ++i) {
    any_blob = any_blob || columns[i].column_type == SB_COLUMN_BLOB;
    // Typed shape columns are candidates as well, so the query can name one of them instead of a
    // blob. They do not cause a query by themselves, as the test after the loop shows.
    if (columns[i].column_type == SB_COLUMN_BLOB || (columns[i].column_type >= 20 && columns[i].column_type <= 31))
      candidates.emplace_back(ColumnName(columns[i]).c_str());
  }
  if (!any_blob) return 0;

  char layers[256];
  db_make_layers_table_name(nullptr, layers);
  std::string text = std::string("SELECT spatial_column FROM ") + layers +
                     " WHERE table_name = ? AND owner = ? AND (";
  // The values must stand in the order of the question marks: table, owner, then the candidates.
  // Two candidates give "(spatial_column = ? OR spatial_column = ?)" and four values in all.
  std::vector<std::string> values{table, owner};
  for (size_t i = 0; i < candidates.size(); ++i) {
    text += i ? " OR spatial_column = ?" : "spatial_column = ?";
    values.push_back(candidates[i]);
  }
  text += ")";
  db_free_stmt(place);
  int status = db_open_cursor(nullptr, place);
  if (status != 0) return status;
  char found[32] = {0};
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLPrepare(*place, sql_text(text), SQL_NTS);
  if (rc == SQL_SUCCESS) rc = bind_texts(*place, values);
  if (rc == SQL_SUCCESS) rc = SQLExecute(*place);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(*place, 1, SQL_C_CHAR, found, sizeof found, &indicator);
  if (rc == SQL_SUCCESS) rc = SQLFetch(*place);
  // No row means that none of the candidates is registered as a spatial column; that is a success
  // with nothing marked.
  if (rc == SQL_NO_DATA) {
    db_free_stmt(place);
    return 0;
  }
  if (rc != SQL_SUCCESS) {
    // The diagnostic has to be taken before the next line frees the statement it belongs to.
    status = store_failure(place, rc);
    db_free_stmt(place);
    return status;
  }
  for (int i = 0; i < count; ++i) {
    char name[sizeof(DB_COLUMN_DEF::name) + 1];
    std::snprintf(name, sizeof name, "%s", ColumnName(columns[i]).c_str());
    // The stored name is compared exactly with an upper-cased copy of the column's name, so the
    // description keeps its own spelling.
    db_to_upper(nullptr, name, sizeof name);
    if (std::strcmp(name, found) == 0) mark(columns[i]);
  }
  return 0;
}

// The null column name asks for the table's raster column whatever it is called. A failed look-up,
// including one that finds none, is returned as a failure, so call this only for tables registered
// with a raster.
int db_table_mark_raster_column(int32_t count, DB_COLUMN_DEF* columns, const char* table_name) {
  rastercolumn record{};
  const std::string user = current_user();
  int status = db_hook_rastercolumn_get_info_by_name(nullptr, nullptr, table_name, nullptr, user.c_str(), &record);
  if (status != 0) return status;
  for (int i = 0; i < count; ++i)
    if (columns[i].column_type == SB_COLUMN_INTEGER && strcasecmp(ColumnName(columns[i]).c_str(), record.column.raster_column) == 0) {
      columns[i].column_type = SB_COLUMN_RASTER;
      columns[i].size = 0;
      columns[i].decimal_digits = 0;
    }
  return 0;
}

// Describes the table's columns as clients should see them, without the row-id column and with
// spatial and raster columns marked. On success the caller owns *columns and releases it with
// free; on failure *count is 0 and *columns null. With a null registration nothing is marked.
int DB_table_describe(void* context, const char* table_name, const REGISTRATION* registration, int16_t* count,
                      DB_COLUMN_DEF** columns) {
  *count = 0;
  *columns = nullptr;
  DbTableName name;
  if (int status = name.parse(static_cast<DB_INSTANCE*>(context), table_name)) return status;
  const std::string text = "SELECT * FROM " + name.sql();
  DbStatement statement;
  int status = db_prepare_table_query(&statement.handle, text.c_str());
  if (status != 0) return status;
  int described = 0;
  DB_COLUMN_DEF* defs = nullptr;
  status = describe_columns(&statement.handle, &described, &defs);
  if (status != 0) return status;
  int16_t n = static_cast<int16_t>(described);
  db_table_remove_row_id_column(&n, defs);

  const bool has_row_id = registration && (registration->object_flags & DB_REG_HAS_ROWID);
  bool marked = false;
  for (int i = 0; i < n; ++i) {
    defs[i].rowid_type = DB_ROWID_NONE;
    // The registered name is compared with case, and marked stops the search after the first
    // match. Other columns keep DB_ROWID_NONE.
    if (has_row_id && !marked && std::strcmp(ColumnName(defs[i]).c_str(), registration->rowid_column) == 0) {
      defs[i].rowid_type = (registration->object_flags & DB_REG_ROWID_BY_SYSTEM) ? DB_ROWID_SYSTEM : DB_ROWID_USER;
      marked = true;
    }
  }
  status = 0;
  // This call may free and reuse the statement handle, which is why the description is taken from
  // it first.
  if (registration && (registration->object_flags & DB_REG_HAS_LAYER))
    status = db_table_mark_spatial_columns(n, defs, name.text().c_str(), &statement.handle);
  if (status == 0 && registration && (registration->object_flags & DB_REG_HAS_RASTER))
    status = db_table_mark_raster_column(n, defs, name.text().c_str());
  if (status != 0) {
    std::free(defs);
    return status;
  }
  *count = n;
  *columns = defs;
  return 0;
}

// Uses the same type rules as the create, but in the mode for added columns, in which a blob takes
// no LOB clause. The two empty strings passed for it are therefore never read.
int DB_table_add_column(void* context, const char* table_name, const DB_COLUMN_DEF* column) {
  TypeNames names;
  if (int status = look_up_type_names(&names); status != 0) return status;
  DbTableName name;
  if (int status = name.parse(static_cast<DB_INSTANCE*>(context), table_name)) return status;
  if (int status = db_check_column_name(ColumnName(*column).c_str())) return status;
  std::string type;
  int status = type_text(*column, names, "", "", true, &type);
  if (status == DB_TABLE_INVALID_TYPE)
    GVS_print_debug(stderr, "DB_table_add_column()::Invalid column type (%d)\n", column->column_type);
  if (status != 0) return status;
  std::string text = "ALTER TABLE " + name.sql() + " ADD COLUMN " + db_sql_column(ColumnName(*column).c_str()) + " " + type;
  if (column->nullable != 1) text += " NOT NULL";
  status = db_execute_ddlsql(text.c_str(), 0, DB_DDL_COMMIT);
  if (status == 0) return 0;
  if (status == -19) return DB_TABLE_COLUMN_EXISTS;
  GVS_print_debug(stderr, "DB_table_add_column(%s) Execute DDL Error (%d)\n ", table_name, status);
  return status;
}

int DB_table_drop_column(void*, const char*, const char*) { return DB_TABLE_NOT_SUPPORTED; }

// Works in three steps: a trial prepare, the create itself, then a search for the one layer and
// one raster column the view may expose. Both ids must be 0 on entry, and the two name buffers
// need 32 bytes each.
int DB_table_create_view(void* context, const char* view_name, int16_t view_column_count, int16_t select_count,
                         char** view_columns, char** select_columns, const GV_SQL_CONSTRUCT* construct,
                         int32_t* layer_id, char* spatial_column, int32_t* raster_column_id, char* raster_column) {
  db_clear_instance_xerr();
  DbTableName name;
  if (int status = name.parse(static_cast<DB_INSTANCE*>(context), view_name)) return status;
  std::string text = "CREATE VIEW " + name.sql();
  if (view_columns && view_column_count > 0) {
    text += " ( ";
    for (int i = 0; i < view_column_count; ++i) {
      if (int status = db_check_column_name(view_columns[i])) return status;
      text += " " + db_sql_column(view_columns[i]) + ",";
    }
    // The last comma becomes the closing parenthesis, so columns A and B end as "A, B)" once the
    // doubled blanks are ignored.
    text.back() = ')';
  }
  text += " AS SELECT ";
  for (int i = 0; i < select_count; ++i) text += std::string(" ") + select_columns[i] + ",";
  // The test matters for an empty list, where the last character would be the blank after SELECT
  // and not a comma.
  if (select_count > 0) text.pop_back();
  text += " FROM ";
  for (int i = 0; i < construct->num_tables; ++i) text += std::string(" ") + construct->tables[i] + ",";
  if (construct->num_tables > 0) text.pop_back();
  if (construct->where_clause) {
    const char* where = db_sql_skip_where(construct->where_clause);
    // The word WHERE is written here, so a clause with no condition left in it adds nothing.
    if (where && *where) text += std::string(" WHERE ") + where;
  }

  {
    // Prepared but not executed, so that a missing table or column can be told from the diagnostic
    // before the view is made. The block ends this statement before the create runs.
    DbStatement statement;
    int status = db_open_cursor(nullptr, &statement.handle);
    if (status != 0) return status;
    SQLRETURN rc = SQLPrepare(statement.handle, sql_text(text), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
      DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, rc);
      int mapped = db_status_of_diag(&record, DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING, 0);
      if (mapped) return mapped;
      std::fprintf(stderr, "DB_table_create_view() Execute error (%d).\n", rc);
      db_set_instance_xerr(record);
      return GVB_DBMS_ERROR;
    }
  }
  int status = db_execute_ddlsql(text.c_str(), 0, DB_DDL_COMMIT);
  // These two reach the caller unchanged; every other failure becomes GVB_DBMS_ERROR with the
  // view's name appended to the error text.
  if (status == DB_TABLE_NOEXIST || status == DB_COLUMN_NOEXIST) return status;
  if (status != 0) {
    GVS_print_debug(stderr, "DB_table_create_view() Execute Error (%d)\n", status);
    db_append_xerr_text(name.text().c_str());
    return GVB_DBMS_ERROR;
  }
  ViewFind find{static_cast<DB_INSTANCE*>(context), layer_id, spatial_column, raster_column_id, raster_column};
  status = find_spatial_columns(find, select_count, select_columns, view_columns, construct);
  if (status != 0) {
    // The view is already committed when the search refuses it, so it has to be dropped
    // explicitly. The caller gets the search's status, not the drop's, and the ids may already
    // hold the first column found.
    db_execute_ddlsql(("DROP VIEW " + name.sql()).c_str(), 0, DB_DDL_COMMIT_QUIET);
    return status;
  }
  return 0;
}

// Copies the indexes of the current user's source table to the target under derived names. The
// list is read in full and checked for clashing names before the first index is made. A unique
// index is refused unless unique_allowed is set or allowed_names lists it.
int db_table_copy_indexes(const char* source, const char* target, char (*skip_names)[160], int32_t skip_count,
                          int32_t unique_allowed, char (*allowed_names)[160], int32_t allowed_count,
                          const char* keyword, int32_t storage_kind) {
  if (!is_identifier(target)) return kNotAnIdentifier;
  const std::string user = current_user();
  std::string name(source ? source : "");
  // The catalogue is searched in upper case with the current user as schema, so source must be a
  // bare table name. The added 1 counts the terminator; a null source becomes an empty name.
  db_to_upper(nullptr, name.data(), static_cast<int>(name.size()) + 1);
  struct Index {
    std::string name, columns;
    bool unique = false;
  };
  std::vector<Index> indexes;
  {
    DbStatement query;
    int status = db_prepare_cursor(nullptr, &query.handle,
                                   "SELECT idx.indname, idx.uniquerule, idx.indextype, idc.colname FROM syscat.indexes "
                                   "idx, syscat.indexcoluse idc WHERE idx.tabschema = ? AND idx.tabname = ? AND "
                                   "idx.indschema = idc.indschema AND idx.indname = idc.indname ORDER BY idx.indname, "
                                   "idc.colseq",
                                   0);
    if (status == GVB_DBMS_ERROR) return status;
    if (status != 0) return store_failure(&query.handle, status);
    // A column name whole (the catalogue's 128 characters): a cut one would index another column.
    char index_name[160] = {0}, rule[2] = {0}, kind[2] = {0}, column_name[129] = {0};
    SQLLEN indicators[4] = {0, 0, 0, 0};
    std::vector<std::string> values{user, name};
    SQLRETURN rc = bind_texts(query.handle, values);
    if (rc == SQL_SUCCESS) rc = SQLExecute(query.handle);
    if (rc == SQL_SUCCESS) rc = SQLBindCol(query.handle, 1, SQL_C_CHAR, index_name, sizeof index_name, &indicators[0]);
    if (rc == SQL_SUCCESS) rc = SQLBindCol(query.handle, 2, SQL_C_CHAR, rule, sizeof rule, &indicators[1]);
    if (rc == SQL_SUCCESS) rc = SQLBindCol(query.handle, 3, SQL_C_CHAR, kind, sizeof kind, &indicators[2]);
    if (rc == SQL_SUCCESS) rc = SQLBindCol(query.handle, 4, SQL_C_CHAR, column_name, sizeof column_name, &indicators[3]);
    if (rc != SQL_SUCCESS) return store_failure(&query.handle, rc);
    while ((rc = SQLFetch(query.handle)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      // Rows come one per index column, sorted by index and then key position, and the grouping
      // relies on that. Rows (IX1, A), (IX1, B), (IX2, C) give IX1 with "A,B" and IX2 with "C".
      if (indexes.empty() || indexes.back().name != index_name) indexes.push_back({index_name, "", rule[0] == 'U'});
      Index& index = indexes.back();
      // The column names go into the index statement as plain text, so one that would need quotes
      // ends the copy before anything is made.
      if (!is_identifier(column_name)) return kNotAnIdentifier;
      index.columns += (index.columns.empty() ? "" : ",") + std::string(column_name);
    }
    if (rc != SQL_NO_DATA) return store_failure(&query.handle, rc);
  }
  // Ignores case, and treats a null list as empty.
  auto listed = [](const std::string& index, char (*names)[160], int32_t count) {
    for (int i = 0; names && i < count; ++i)
      if (strcasecmp(index.c_str(), names[i]) == 0) return true;
    return false;
  };
  // Twin names keep 28 characters of their index's: two indexes alike that far would share one
  // twin, and dropping either later would drop the other's. Refused before anything is made.
  std::map<std::string, std::string> twins;
  for (const Index& index : indexes) {
    // Skipped indexes get no twin, so they must not take part in the clash check either.
    if (listed(index.name, skip_names, skip_count)) continue;
    char twin[64];
    db_make_adds_index_prefix(index.name.c_str(), twin);
    std::string key = twin;
    // Unquoted names that differ only in case are the same name to the database, so the keys are
    // compared in upper case.
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // emplace keeps an existing entry and returns it: when added is false, seen is the earlier
    // index that already claimed this twin's name, which the message needs.
    auto [seen, added] = twins.emplace(key, index.name);
    if (added) continue;
    std::fprintf(stderr, "Unable to duplicate indexes %s and %s of table %s onto table %s: both would be named %s.\n",
                 seen->second.c_str(), index.name.c_str(), source, target, twin);
    return DB_TABLE_INDEX_EXISTS;
  }
  for (const Index& index : indexes) {
    if (listed(index.name, skip_names, skip_count)) continue;
    // This is tested index by index, so twins made before a refusal stay on the target.
    if (!unique_allowed && index.unique && !listed(index.name, allowed_names, allowed_count))
      return DB_TABLE_UNIQUE_INDEX;
    char new_name[64];
    db_make_adds_index_prefix(index.name.c_str(), new_name);
    if (!is_identifier(new_name)) return kNotAnIdentifier;
    int status = DB_table_create_index(nullptr, target, index.columns.c_str(), 0, 1, new_name, keyword ? keyword : "",
                                       storage_kind);
    if (status == DB_TABLE_INDEX_EXISTS) {
      std::fprintf(stderr, "Unable to duplicate index %s for table %s onto table %s because index %s already exists.\n",
                   index.name.c_str(), source, target, new_name);
      // An index that already has this name is reported and passed over, and the rest are still
      // copied.
      continue;
    }
    if (status != 0) return status;
  }
  return 0;
}

// Defaults are not carried over; the call succeeds without doing anything.
int db_table_copy_defaults(const char*, const char*) { return 0; }

// Reads the check constraints of the current user's source table and adds each condition to the
// target. Only the condition is copied: the new constraint is added without a name, so the
// database chooses one.
int db_table_copy_check_constraints(const char* source, const char* target) {
  if (!is_identifier(target)) return kNotAnIdentifier;
  std::string user = current_user();
  std::string name(source ? source : "");
  db_to_upper(nullptr, name.data(), static_cast<int>(name.size()) + 1);
  DbStatement query;
  // The system's guards of columns whose ids it hands out (checks that call its guard routine) are
  // not copied: the target's own objects get their own guards, which judge it as their table.
  int status = db_prepare_cursor(
      nullptr, &query.handle,
      "SELECT ch.constname, ch.text FROM syscat.checks ch WHERE ch.tabschema = ? AND ch.tabname = ? AND ch.type = "
      "'C' AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class c ON c.oid = k.conrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN pg_catalog.pg_depend d ON d.objid = k.oid WHERE "
      "upper(k.conname) = ch.constname AND upper(n.nspname) = ch.tabschema AND upper(c.relname) = ch.tabname AND "
      "d.classid = pg_catalog.to_regclass('pg_catalog.pg_constraint') AND d.refclassid = "
      "pg_catalog.to_regclass('pg_catalog.pg_proc') AND d.refobjid = "
      "pg_catalog.to_regprocedure('gvbcli.ids_stored_ok(integer, integer, oid, integer)'))",
      0);
  if (status == GVB_DBMS_ERROR) return status;
  if (status != 0) return store_failure(&query.handle, status);
  // Room for 65536 characters of condition and the terminator.
  std::vector<char> check(65537);
  char constraint[32] = {0};
  SQLLEN indicators[2] = {0, 0};
  std::vector<std::string> values{user, name};
  SQLRETURN rc = bind_texts(query.handle, values);
  if (rc == SQL_SUCCESS) rc = SQLExecute(query.handle);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(query.handle, 1, SQL_C_CHAR, constraint, sizeof constraint, &indicators[0]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(query.handle, 2, SQL_C_CHAR, check.data(), static_cast<SQLLEN>(check.size()), &indicators[1]);
  if (rc != SQL_SUCCESS) return store_failure(&query.handle, rc);
  // Only a plain SQL_SUCCESS continues. A condition too long for the buffer comes back as
  // SQL_SUCCESS_WITH_INFO, ends the loop and is reported as a failure below, so a cut condition
  // never reaches the target.
  while ((rc = SQLFetch(query.handle)) == SQL_SUCCESS) {
    std::string alter = std::string("ALTER TABLE ") + target + " ADD CHECK (" + check.data() + ") ";
    // Each constraint is committed by itself, so those added before a failure remain on the
    // target.
    if (db_execute_ddlsql(alter.c_str(), 1, DB_DDL_COMMIT) != 0) return GVB_DBMS_ERROR;
  }
  if (rc != SQL_NO_DATA) return store_failure(&query.handle, rc);
  return 0;
}

// Repeats on the target the privileges others hold on the current user's source table. The eight
// authority columns are read as one string of letters, one letter per privilege.
int db_table_copy_grants(const char* source, const char* target, int32_t) {
  if (!is_identifier(target)) return kNotAnIdentifier;
  const std::string user = current_user();
  std::string name(source ? source : "");
  db_to_upper(nullptr, name.data(), static_cast<int>(name.size()) + 1);
  DbStatement query;
  int status = db_prepare_cursor(
      nullptr, &query.handle,
      "SELECT DISTINCT auth.grantee, auth.CONTROLAUTH || auth.ALTERAUTH || auth.DELETEAUTH || auth.INDEXAUTH || "
      "auth.INSERTAUTH || auth.SELECTAUTH || auth.REFAUTH || auth.UPDATEAUTH FROM syscat.tabauth auth WHERE "
      "auth.tabschema = ? AND auth.tabname = ?  AND auth.grantee != UPPER (?) ORDER BY GRANTEE",
      0);
  if (status == GVB_DBMS_ERROR) return status;
  if (status != 0) return store_failure(&query.handle, status);
  // The user is bound twice: first as the table's schema, then as the grantee to leave out, since
  // the owner needs no grant on the target.
  std::vector<std::string> values{user, name, user};
  char grantee[32] = {0}, letters[9] = {0};
  SQLLEN indicators[2] = {0, 0};
  SQLRETURN rc = bind_texts(query.handle, values);
  if (rc == SQL_SUCCESS) rc = SQLExecute(query.handle);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(query.handle, 1, SQL_C_CHAR, grantee, sizeof grantee, &indicators[0]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(query.handle, 2, SQL_C_CHAR, letters, sizeof letters, &indicators[1]);
  if (rc != SQL_SUCCESS) return store_failure(&query.handle, rc);
  // The order must match that of the authority columns joined in the query, because a letter's
  // position selects its word.
  static const char* const kWords[] = {"CONTROL", "ALTER", "DELETE", "INDEX", "INSERT", "SELECT", "REFERENCES", "UPDATE"};
  std::string previous;
  while ((rc = SQLFetch(query.handle)) == SQL_SUCCESS) {
    // This comparison with the row before it is enough because the query sorts by grantee.
    if (previous == grantee) continue;  // the first row per grantee wins
    previous = grantee;
    std::string with_option, plain;
    for (int i = 0; i < 8 && letters[i]; ++i) {
      // G is a privilege its holder may pass on and Y one held without that right; other letters
      // add nothing. "NYGNNYNN" puts DELETE in the first list and ALTER and SELECT in the second.
      if (letters[i] == 'G') with_option += format("%s %s,", "", kWords[i]);
      else if (letters[i] == 'Y') plain += format("%s %s,", "", kWords[i]);
    }
    // The grantee as a name (or PUBLIC), never as text SQL could read otherwise.
    char who[300];
    if (db_make_grantee_text(grantee, who, sizeof who) != 0) return kNotAnIdentifier;
    // Takes the words by value because it strips the comma that the list building leaves at the
    // end.
    auto statement = [&](std::string words, const char* tail) {
      if (!words.empty() && words.back() == ',') words.pop_back();
      return "GRANT " + words + " ON " + target + " TO " + who + tail;
    };
    // WITH GRANT OPTION applies to a whole GRANT statement, so the two lists need one statement
    // each. An empty list is passed over, and each grant is committed by itself.
    for (auto [words, tail] : {std::pair{with_option, " WITH GRANT OPTION"}, std::pair{plain, ""}}) {
      if (words.empty()) continue;
      if (int s = db_execute_ddlsql(statement(words, tail).c_str(), 0, DB_DDL_COMMIT); s != 0) return s;
    }
  }
  if (rc != SQL_NO_DATA) return store_failure(&query.handle, rc);
  return 0;
}

}  // extern "C"
