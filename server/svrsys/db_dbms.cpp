// The current database, the procedure library and the identifier check.
#include "svrsys/db_dbms.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "cli/rewrite/db2_tokens.h"
#include "svrsys/codepage.h"
#include "svrsys/db_core.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_stream.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"
#include "system/gvs_filter.h"
#include "system/gvs_identifier.h"

extern "C" {

// Returns 0 for a name that may be used and DB_NOT_AN_IDENTIFIER otherwise. A null or empty name
// also returns 0, so a caller that needs a name must test for emptiness itself, as
// db_check_sql_names and DbTableName::parse do. Points are accepted after the first byte, so a
// qualified name can be checked whole.
int DB_check_identifier(DB_INSTANCE*, const char* identifier) {
  if (!identifier || !*identifier) return 0;
  // The check runs on a copy because the conversion below rewrites the bytes in place. The length
  // passed there counts the terminator too.
  std::string copy(identifier);
  static const CODEPAGE_RECORD empty{};
  const CODEPAGE_RECORD* page = db_process_codepage();
  if (!page) page = &empty;
  if (page->convert && page->native_class == CODEPAGE_SINGLE_BYTE)
    CODEPAGE_tonative(copy.data(), static_cast<int>(copy.size()) + 1, page);
  // When the native page is not single-byte, the text was not converted above. With conversion
  // switched on, its bytes are therefore still judged by the client's page, and id and page_class
  // must be taken from the same side.
  bool client_rules = page->native_class != CODEPAGE_SINGLE_BYTE && page->convert;
  int id = client_rules ? page->client_id : page->native_id;
  int page_class = client_rules ? page->client_class : page->native_class;
  // On these pages a byte above 0x7F counts as neither letter nor digit, whatever isalpha says of
  // it. Such a byte passes only as part of a UTF-8 character.
  bool ascii_only = id == 12 || id == 34 || id == 35 || id == 44 || id == 48;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(copy.c_str());
  size_t n = copy.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    // Gives 0 for an ordinary byte, 1 for the lead of a two-byte character, and another value for
    // a four-byte one. Single-byte pages skip the probe. At the last byte the probe gets 0 as the
    // following byte, so it does not read past the name.
    int lead = page_class == CODEPAGE_SINGLE_BYTE ? 0 : [&] {
      CODEPAGE_RECORD probe{};
      probe.native_id = id;
      probe.native_class = page_class;
      return CODEPAGE_isleadbyte(&probe, c, i + 1 < n ? s[i + 1] : 0);
    }();
    if (lead) {
      // The bytes after a lead byte belong to its character: none of them may be a byte that
      // means something in SQL text (a quote, blank, parenthesis, ';' or the end).
      const size_t width = lead == 1 ? 2 : 4;
      for (size_t k = 1; k < width; ++k)
        if (i + k >= n || s[i + k] < 0x40) return DB_NOT_AN_IDENTIFIER;
      i += width;
      continue;
    }
    if (c > 0x7F && page_class != CODEPAGE_MULTI_BYTE && page_class != CODEPAGE_FOUR_BYTE) {
      // A UTF-8 character beyond ASCII is one of a name, whatever the page's locale makes of its
      // bytes: the database keeps its text in UTF-8 and reads such a character so.
      if (const size_t width = GVS_utf8_character_width(copy, i)) {
        i += width;
        continue;
      }
    }
    bool letter = ascii_only && c > 0x7F ? false : std::isalpha(c) != 0;
    bool digit = ascii_only && c > 0x7F ? false : std::isdigit(c) != 0;
    // The first byte may not be a digit or a point: "1abc" and ".abc" are refused. Later bytes are
    // not judged afresh after a point, so "own.1abc" passes here, and check_table_part has to test
    // the table part separately.
    bool ok = i == 0 ? (letter || c == '_')
                     : (letter || digit || c == '_' || c == '.' || (id == 43 && (c == 0xFD || c == 0xFE)));
    if (!ok) return DB_NOT_AN_IDENTIFIER;
    ++i;
  }
  return 0;
}

}  // extern "C"

// Unlike DB_check_identifier, this refuses a null or empty name. It stops at the first bad one and
// returns the status alone, without writing an error record.
int db_check_sql_names(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!name || !*name || DB_check_identifier(nullptr, name) != 0) return DB_NOT_AN_IDENTIFIER;
  return 0;
}

// Owner and table are mandatory. An empty row id column fails only if rowid_required is set, but
// one that is filled in is checked either way. An empty database name is accepted.
int db_check_registration_names(const REGISTRATION* r, bool rowid_required) {
  if (int status = db_check_sql_names({r->owner, r->table_name})) return status;
  if ((rowid_required || r->rowid_column[0]) && db_check_sql_names({r->rowid_column})) return DB_NOT_AN_IDENTIFIER;
  if (r->database_name[0] && db_check_sql_names({r->database_name})) return DB_NOT_AN_IDENTIFIER;
  return 0;
}

// A layer must name its spatial column as well as its owner and table; only the database name may
// be empty.
int db_check_layer_names(const LAYER* l) {
  if (int status = db_check_sql_names({l->owner, l->table_name, l->spatial_column})) return status;
  if (l->database_name[0] && db_check_sql_names({l->database_name})) return DB_NOT_AN_IDENTIFIER;
  return 0;
}

namespace {

// A name refused before anything is made: -322 with the text in the instance's error record.
int refuse_name(const std::string& text) {
  if (DB_XERR* xerr = db_instance_xerr()) {
    *xerr = DB_XERR{};
    xerr->error_code = DB_NOT_AN_IDENTIFIER;
    // The text contains the name as the caller gave it, so it goes through "%s" and not in as the
    // format. A long message is cut to the record's size.
    std::snprintf(xerr->message, sizeof xerr->message, "%s", text.c_str());
  }
  return DB_NOT_AN_IDENTIFIER;
}

// The parts of an owner-qualified name the parser would keep: each non-empty and whole (the
// database keeps 63 bytes of a name, the owner's buffer 31).
int check_parts(const std::string& given, std::string_view owner, std::string_view table) {
  // Catches names such as "own." and "a..b", whose points are in allowed places but leave a part
  // with nothing in it.
  if (owner.empty() || table.empty()) return refuse_name("The name " + given + " has an empty part.");
  if (table.size() > DB_NAME_MOST_BYTES)
    return refuse_name("The name " + given + " is refused: its table part takes " + std::to_string(table.size()) +
                       " bytes, and the database keeps at most " + std::to_string(DB_NAME_MOST_BYTES) +
                       " bytes of a name (it would cut it to another name).");
  if (owner.size() > DB_OWNER_MOST_BYTES)
    return refuse_name("The name " + given + " is refused: its owner part takes " + std::to_string(owner.size()) +
                       " bytes, and an owner's name takes at most " + std::to_string(DB_OWNER_MOST_BYTES) + " bytes.");
  return 0;
}

// The table part is a name by itself: the catalogue keeps a table's name only as one (a part
// that begins with a digit passes the identifier check of the whole only after the owner's
// point).
int check_table_part(const std::string& given, std::string_view table) {
  // A string_view carries no terminator, and the identifier check reads a C string.
  const std::string part(table);
  if (DB_check_identifier(nullptr, part.c_str()) == 0) return 0;
  return refuse_name("The name " + given + " is refused: its table part " + part + " does not begin with a letter or "
                     "an underscore, and the catalogue keeps a table's name only as a name by itself.");
}

std::string not_a_name(const std::string& given) {
  return "The name " + given + " is refused: a name begins with a letter or an underscore and holds letters, "
         "digits, underscores and points alone.";
}

}  // namespace

// Turns caller text into an owner and a table held in the object. Both buffers are emptied first,
// so after a refusal the object holds no half-parsed name. The checks come before
// db_parse_table_name because that call is given the fixed buffers without their sizes.
int DbTableName::parse(DB_INSTANCE* context, const char* text) {
  owner_[0] = table_[0] = '\0';
  const std::string given = text ? text : "";
  if (given.empty() || DB_check_identifier(context, given.c_str()) != 0) return refuse_name(not_a_name(given));
  // The parts as the parser finds them, measured before it puts them into its buffers.
  const size_t dot = given.rfind('.');
  const std::string_view table = dot == std::string::npos ? std::string_view(given) : std::string_view(given).substr(dot + 1);
  // A name without a point belongs to the current user, so that user's name is measured like a
  // written owner.
  std::string_view owner = db_current_user_name();
  if (dot != std::string::npos) {
    const size_t before = given.rfind('.', dot - 1);
    owner = std::string_view(given).substr(before == std::string::npos || dot == 0 ? 0 : before + 1,
                                           dot - (before == std::string::npos || dot == 0 ? 0 : before + 1));
  }
  // The empty-part test must come before check_table_part, because the identifier check used there
  // accepts an empty text.
  if (int status = check_parts(given, owner, table)) return status;
  if (int status = check_table_part(given, table)) return status;
  // The database part is parsed into a local and dropped; the object keeps owner and table alone.
  char database[32];
  db_parse_table_name(context, given.c_str(), nullptr, database, owner_, table_);
  return 0;
}

// Takes the two parts separately but checks them joined, under the same rules as parse. A null
// owner gives ".tab", refused for its first byte; a null table gives "own.", refused by
// check_parts as an empty part.
int DbTableName::assign(const char* owner, const char* table) {
  owner_[0] = table_[0] = '\0';
  const std::string given = std::string(owner ? owner : "") + "." + (table ? table : "");
  // A point inside the table part would pass the identifier check but make the joined text split
  // at another place, so it is refused here.
  if (DB_check_identifier(nullptr, given.c_str()) != 0 || (table && std::strchr(table, '.')))
    return refuse_name(not_a_name(given));
  if (int status = check_parts(given, owner ? owner : "", table ? table : "")) return status;
  if (int status = check_table_part(given, table)) return status;
  // Null, empty and overlong parts have all been refused by now, so neither pointer is null and
  // neither copy is cut.
  std::snprintf(owner_, sizeof owner_, "%s", owner);
  std::snprintf(table_, sizeof table_, "%s", table);
  return 0;
}

// Each part is quoted by itself, which leaves the point between them as the separator. This is the
// form to place in a statement; text() gives the same parts unquoted.
std::string DbTableName::sql() const {
  return gvbcli::quoted_name(owner_) + "." + gvbcli::quoted_name(table_);
}

std::string DbTableName::text() const { return std::string(owner_) + "." + table_; }

// Tests for emptiness itself because the identifier check accepts an empty text. The point gets
// its own test and message, since "tab.col" is valid as an identifier but not as a single column.
int db_check_column_name(const char* column) {
  const std::string given = column ? column : "";
  if (given.empty() || DB_check_identifier(nullptr, given.c_str()) != 0)
    return refuse_name("The column name " + given + " is refused: a name begins with a letter or an underscore "
                       "and holds letters, digits and underscores alone.");
  if (given.find('.') != std::string::npos)
    return refuse_name("The column name " + given + " is refused: it holds a point, which names read as the end of "
                       "a table's name and the start of its column's, so that no request could name the column.");
  return 0;
}

std::string db_sql_column(const char* column) { return gvbcli::quoted_name(column ? column : ""); }

namespace {

// What the catalogue holds of the owner's table (no right on its schema needed): *found, and
// its kind: 1 partitioned, 2 a partition, 3 inheriting, 4 inherited from, 0 none of those.
// Names fold A to Z alone (the collation ucs_basic's case), as the database folds an unquoted
// name: an owner named with an accented capital keeps it. 0, or -51 with the diagnostic.
int table_kind(const char* owner, const char* table, SQLINTEGER* kind, bool* found) {
  // The order of the WHEN branches decides the answer. PostgreSQL also lists a partition in
  // pg_inherits, so relispartition is tested first and yields 2, not 3; a partitioned table that
  // is itself a partition yields 1.
  static const char kText[] =
      "SELECT CASE WHEN c.relkind = 'p' THEN 1 WHEN c.relispartition THEN 2 WHEN EXISTS (SELECT 1 FROM "
      "pg_catalog.pg_inherits i WHERE i.inhrelid = c.oid) THEN 3 WHEN EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i "
      "WHERE i.inhparent = c.oid) THEN 4 ELSE 0 END FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
      "n.oid = c.relnamespace WHERE n.nspname = lower(? COLLATE ucs_basic) AND c.relname = lower(? COLLATE ucs_basic)";
  *kind = 0;
  *found = false;
  DbStatement statement;
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
  if (rc == SQL_SUCCESS) rc = SQLPrepare(statement.handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kText)), SQL_NTS);
  const char* names[] = {owner, table};
  // Owner and table are bound as parameters, so their bytes cannot change the statement. ODBC
  // numbers parameters from 1, hence i + 1.
  for (SQLUSMALLINT i = 0; i < 2 && rc == SQL_SUCCESS; ++i)
    rc = SQLBindParameter(statement.handle, i + 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 160, 0,
                          const_cast<char*>(names[i]), 0, nullptr);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, kind, 0, &indicator);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = SQLFetch(statement.handle);
  // No row means no such table, which is an answer and not a failure: the status is 0 with *found
  // false and *kind 0.
  if (rc == SQL_NO_DATA) return 0;
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    // The diagnostics are read while the statement handle still exists, since they belong to it.
    db_set_instance_xerr(db_get_diag_rec(&statement.handle, rc));
    return GVB_DBMS_ERROR;
  }
  *found = true;
  return 0;
}

}  // namespace

// Asks the catalogue and drops the kind. The status tells whether the question could be put,
// *there what the answer was, so a caller must look at the status first.
int DbTableName::present(bool* there) const {
  SQLINTEGER kind = 0;
  return table_kind(owner_, table_, &kind, there);
}

// Returns 0 for a plain table and also for one that does not exist, as both leave kind at 0. The
// four other kinds are refused with GVB_INVALID_PARAM_VALUE and a message naming the reason.
int db_check_table_stands_alone(const char* owner, const char* table) {
  SQLINTEGER kind = 0;
  bool found = false;
  if (int status = table_kind(owner, table, &kind, &found)) return status;
  // No such table: the table's own checks answer.
  if (kind == 0) return 0;
  // Indexed by the kind from table_kind, so the order must follow the numbers in its CASE. Entry 0
  // only holds the place, since kind 0 has returned already.
  static const char* const kWhat[] = {"", "is partitioned", "is a partition", "inherits from another table",
                                      "is inherited from"};
  DB_XERR* xerr = db_instance_xerr();
  *xerr = DB_XERR{};
  xerr->error_code = GVB_INVALID_PARAM_VALUE;
  std::snprintf(xerr->message, sizeof xerr->message,
                "Table %s.%s %s: the system keeps the ids it hands out, their guard and its rows' locks to one table "
                "alone, not to partitions or inheritance",
                owner, table, kWhat[kind >= 1 && kind <= 4 ? kind : 1]);
  return GVB_INVALID_PARAM_VALUE;
}

// ---- column definitions, the DBMS description, type names, dates and the spatial index ----

namespace {

// The array's size is deduced from the argument, so this takes real arrays and no plain pointers.
// Text longer than N - 1 bytes is cut, and null becomes an empty text.
template <size_t N>
void put_text(char (&out)[N], const char* text) {
  std::snprintf(out, N, "%s", text ? text : "");
}

// A malloc'd array of 32-byte texts for the caller; -12 (count 0) when memory fails.
int text_list(const char* const* texts, int n, int* count, char (**list)[32]) {
  // The caller releases the block with free. Each entry is 32 bytes, so a text keeps at most 31
  // bytes and its terminator.
  auto* array = static_cast<char(*)[32]>(std::calloc(static_cast<size_t>(n), 32));
  if (!array) {
    *count = 0;
    return GVB_SERVER_NO_MEMORY;
  }
  for (int i = 0; i < n; ++i) put_text(array[i], texts[i]);
  *list = array;
  *count = n;
  return 0;
}

// How one SQL type is fetched and described: the C type to bind, the column type reported to
// callers, the bytes a value needs, and whether the column's own size and digits go into the
// description.
struct TypeMapping {
  int16_t bind_type;
  int32_t column_type;
  int32_t buffer;  // negative: the column size plus one
  bool keeps_size;
  bool keeps_digits;
};

// Fills *out and returns true for a known type; for others it returns false and leaves *out alone.
// NUMERIC and DECIMAL are absent because their mapping depends on precision, which float_rule
// decides.
bool lookup_mapping(int sql_type, TypeMapping* out) {
  switch (sql_type) {
    case SQL_SMALLINT: *out = {SQL_C_SHORT, SB_COLUMN_SMALLINT, 2, true, false}; return true;
    case SQL_INTEGER: *out = {SQL_C_LONG, SB_COLUMN_INTEGER, 4, true, false}; return true;
    case SQL_REAL: *out = {SQL_C_FLOAT, SB_COLUMN_FLOAT, 4, true, true}; return true;
    // A binary double has no decimal size: it is described as the create's default double (size
    // and digits 0), which a DECIMAL(p,s) described as a double never is.
    case SQL_FLOAT:
    case SQL_DOUBLE: *out = {SQL_C_DOUBLE, SB_COLUMN_DOUBLE, 8, false, false}; return true;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    // BIGINT is grouped with the character types: it is fetched as text and described as a string
    // column. The -1 makes the buffer follow the column, so a VARCHAR(40) gets 41 bytes,
    // terminator included.
    case SQL_BIGINT: *out = {SQL_C_CHAR, SB_COLUMN_STRING, -1, true, false}; return true;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
    // The fetch buffer is a fixed 60000 bytes whatever the column's size, while the description
    // still keeps the real size.
    case SQL_BLOB: *out = {SQL_C_BINARY, SB_COLUMN_BLOB, 60000, true, false}; return true;
    // The three kinds of date keep their sizes (10, 8 and 26), by which a table is re-created
    // with the same kind.
    case SQL_DATE:
    case SQL_TYPE_DATE: *out = {SQL_C_DATE, SB_COLUMN_DATE, 6, true, false}; return true;
    case SQL_TIME:
    // Times and timestamps are reported as SB_COLUMN_DATE like dates, so the column type alone
    // does not tell them apart; the bind type and the kept size do.
    case SQL_TYPE_TIME: *out = {SQL_C_TIME, SB_COLUMN_DATE, 6, true, false}; return true;
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP: *out = {SQL_C_TIMESTAMP, SB_COLUMN_DATE, 16, true, false}; return true;
    default: return false;
  }
}

// NUMERIC, DECIMAL and REAL by precision p and scale s.
TypeMapping float_rule(int p, int s) {
  // Integers are chosen so that the largest value fits: 9999 for p = 4 fits 16 bits, and 999999999
  // for p = 9 fits 32 bits. DECIMAL(10,0) can exceed that and becomes a double. With a scale,
  // DECIMAL(6,2) is a float and DECIMAL(8,2) a double.
  if (s == 0 && p <= 4) return {SQL_C_SHORT, SB_COLUMN_SMALLINT, 2, true, true};
  if (s == 0 && p >= 5 && p <= 9) return {SQL_C_LONG, SB_COLUMN_INTEGER, 4, true, true};
  if (s > 0 && p < 7) return {SQL_C_FLOAT, SB_COLUMN_FLOAT, 4, true, true};
  return {SQL_C_DOUBLE, SB_COLUMN_DOUBLE, 8, true, true};
}

// A REAL column is a single-precision float whatever its size says: the precision rule
// would describe REAL (7 digits, scale 0) as an integer and cut every fraction.
bool is_float_rule_type(int sql_type) { return sql_type == SQL_NUMERIC || sql_type == SQL_DECIMAL; }

// The describe's failure as a status; the diagnostics go to the stream or the instance.
int describe_failure(DB_STREAM* stream, SQLHSTMT* statement, SQLRETURN rc) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  if (stream) db_set_stream_xerr(stream, record);
  else db_set_instance_xerr(record);
  // A missing table or column gets its own status, so callers can tell it from a general database
  // error.
  return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING, GVB_DBMS_ERROR);
}

// Splits a described column's name with the stream's user as default owner.
struct ColumnParts {
  // The buffers start zeroed, and the column tests below read an empty table part as a name given
  // without its table.
  char database[32] = {0}, owner[32] = {0}, table[160] = {0}, column[33] = {0};
};

ColumnParts split_column(DB_STREAM* stream, const DB_COLUMN_DEF* definition) {
  ColumnParts parts;
  db_parse_column_name(stream->instance, ColumnName(*definition).c_str(), stream->user, parts.database, parts.owner, parts.table,
                       parts.column);
  return parts;
}

// Guards g_type_names; DB_get_data_type holds it from its lookup to its insert.
std::mutex g_type_mutex;
// Callers receive pointers into these strings. A std::map does not move its entries when others
// are inserted, so the pointers stay good as long as nothing is erased or overwritten.
std::map<int, std::string> g_type_names;  // stays for the process; entries are never changed

}  // namespace

extern "C" {

// Only the type code is known here, so every NUMERIC and DECIMAL binds as a double, while
// db_map_dbms_to_gvb_type may pick a shorter type by precision. An unknown type gives bind type 0,
// still with status 0.
int db_sql_to_c_type(int sql_type, int16_t* bind_type) {
  TypeMapping mapping{};
  if (is_float_rule_type(sql_type)) *bind_type = SQL_C_DOUBLE;
  else *bind_type = lookup_mapping(sql_type, &mapping) ? mapping.bind_type : 0;
  return 0;
}

// Translates one described column into a definition plus what is needed to bind it. A VARCHAR(40)
// gives size 40, a 41-byte buffer and SQL_C_CHAR; a DECIMAL(8,2) gives a double of 8 bytes with
// size 8 and digits 2. An unsupported type returns before any output is written.
int db_map_dbms_to_gvb_type(const char* name, int sql_type, int column_size, int decimal_digits, int nullable,
                            DB_COLUMN_DEF* definition, int32_t* buffer_size, int16_t* bind_type) {
  TypeMapping mapping{};
  if (is_float_rule_type(sql_type)) {
    mapping = float_rule(column_size, decimal_digits);
  } else if (!lookup_mapping(sql_type, &mapping)) {
    std::fprintf(stderr, "db_map_dbms_to_gvb_type::Error in converting database type = %d\n", sql_type);
    return DB_UNSUPPORTED_COLUMN_TYPE;
  }
  put_column_name(*definition, name);
  definition->column_type = mapping.column_type;
  definition->size = mapping.keeps_size ? column_size : 0;
  definition->decimal_digits = static_cast<int16_t>(mapping.keeps_digits ? decimal_digits : 0);
  // Only a definite "no nulls" gives 0; a driver that reports nullability as unknown gets 1.
  definition->nullable = nullable == SQL_NO_NULLS ? 0 : 1;
  *buffer_size = mapping.buffer < 0 ? column_size + 1 : mapping.buffer;
  *bind_type = mapping.bind_type;
  return 0;
}

// Describes a statement's result columns into three parallel arrays, which the caller frees.
// Failures other than "not a query" and lack of memory leave the arrays in place with *count
// columns finished, so the caller must free them on those paths too.
int db_describe_select(DB_STREAM* stream, SQLHSTMT* statement, int* count, DB_COLUMN_DEF** definitions,
                       int32_t** buffer_sizes, int16_t** bind_types) {
  *count = 0;
  *definitions = nullptr;
  *buffer_sizes = nullptr;
  *bind_types = nullptr;
  SQLSMALLINT columns = 0;
  SQLRETURN rc = SQLNumResultCols(*statement, &columns);
  if (!SQL_SUCCEEDED(rc)) {
    DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
    // SQLSTATE 07005 means the statement yields no result set. That has its own status and leaves
    // no error record.
    if (strcasecmp(record.sqlstate, "07005") == 0) return DB_NOT_A_QUERY;
    std::fprintf(stderr, "db_describe_select describe error (%d).\n", rc);
    return describe_failure(stream, statement, rc);
  }
  int status = 0;
  int k = 1;
  // The arrays grow before the end test, so they finish with one zeroed entry past the last
  // column. With 2 columns the loop leaves at k = 3 and the count is k - 1 = 2. A statement with 0
  // columns still gets arrays of one entry.
  for (;; ++k) {
    auto* defs = static_cast<DB_COLUMN_DEF*>(std::realloc(*definitions, sizeof(DB_COLUMN_DEF) * k));
    // Each new pointer is stored at once, because a successful realloc has released the old block.
    // If a later one fails, the three outputs still point at live blocks that can be freed below.
    if (defs) *definitions = defs;
    auto* sizes = static_cast<int32_t*>(std::realloc(*buffer_sizes, sizeof(int32_t) * k));
    if (sizes) *buffer_sizes = sizes;
    auto* types = static_cast<int16_t*>(std::realloc(*bind_types, sizeof(int16_t) * k));
    if (types) *bind_types = types;
    if (!defs || !sizes || !types) {
      // The caller's statement is released on this path, unlike on the other failures.
      db_free_stmt(statement);
      status = GVB_SERVER_NO_MEMORY;
      break;
    }
    (*definitions)[k - 1] = DB_COLUMN_DEF{};
    (*buffer_sizes)[k - 1] = 0;
    (*bind_types)[k - 1] = 0;
    if (k > columns) break;
    SQLCHAR name[sizeof(DB_COLUMN_DEF::name) + 1] = {0};
    SQLSMALLINT name_length = 0, sql_type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    rc = SQLDescribeCol(*statement, static_cast<SQLUSMALLINT>(k), name, sizeof name, &name_length, &sql_type, &size,
                        &digits, &nullable);
    if (!SQL_SUCCEEDED(rc)) {
      DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
      // These two states end the list instead of failing it. At column 1 the statement counts as
      // no query; later, the columns described so far are returned with status 0.
      if (strcasecmp(record.sqlstate, "HY002") == 0 || strcasecmp(record.sqlstate, "07005") == 0) {
        if (k == 1) status = DB_NOT_A_QUERY;
        break;
      }
      std::fprintf(stderr, "db_describe_select describe error (%d), column %d.\n", rc, k);
      status = describe_failure(stream, statement, rc);
      break;
    }
    const char* column_name = reinterpret_cast<const char*>(name);
    // A result column named "1" from a select list that contains "..Points" is reported under the
    // stream's spatial column name, so later tests by name recognise it.
    if (stream && std::strcmp(column_name, "1") == 0 && stream->select_list &&
        std::strstr(stream->select_list, "..Points"))
      column_name = stream->spatial_column;
    status = db_map_dbms_to_gvb_type(column_name, sql_type, static_cast<int>(size), digits, nullable,
                                     &(*definitions)[k - 1], &(*buffer_sizes)[k - 1], &(*bind_types)[k - 1]);
    if (status != 0) {
      std::fprintf(stderr, "db_describe_select::Error converting column %d\n", k);
      break;
    }
  }
  // For these two statuses nothing is handed back: the arrays are freed, the pointers return to
  // null and *count stays 0.
  if (status == DB_NOT_A_QUERY || status == GVB_SERVER_NO_MEMORY) {
    std::free(*definitions);
    std::free(*buffer_sizes);
    std::free(*bind_types);
    *definitions = nullptr;
    *buffer_sizes = nullptr;
    *bind_types = nullptr;
    return status;
  }
  *count = k - 1;
  return status;
}

// Builds a SELECT of the wanted columns, prepares and describes it without fetching a row, then
// marks row id, shape and raster columns from the registration. The caller owns *definitions and
// *layers, and *definitions may be set even when a later step fails.
int DB_table_get_column_defs(DB_INSTANCE* instance, DB_STREAM* stream, const char* table_name,
                             const REGISTRATION* registration, int count, const char* const* names,
                             DB_COLUMN_DEF** definitions, LAYER*** layers) {
  *definitions = nullptr;
  if (layers) *layers = nullptr;
  // The table owner-qualified and quoted (a bare name the connecting user's, whatever the
  // search path names first); a plain column name quoted, anything else (an attribute of a
  // shape) as it is written.
  DbTableName table;
  if (int status = table.parse(instance, table_name)) return status;
  std::string text;
  try {
    text = "SELECT ";
    for (int i = 0; i < count; ++i) {
      if (i) text += ", ";
      // The emptiness test is needed because the identifier check accepts an empty text. A name
      // with a point fails the first test and goes in as written, since quoting it whole would
      // turn it into one odd column name.
      const bool plain = names[i] && !std::strchr(names[i], '.') && *names[i] && DB_check_identifier(instance, names[i]) == 0;
      text += plain ? db_sql_column(names[i]) : std::string(names[i] ? names[i] : "");
    }
    text += " FROM " + table.sql();
  } catch (const std::bad_alloc&) {
    return GVB_SERVER_NO_MEMORY;
  }
  DbStatement statement;
  int status = db_prepare_cursor(stream, &statement.handle, text.c_str(), 0);
  if (status != 0) {
    // This status is no CLI return code, so no diagnostics are looked up for it. Other values are,
    // and a missing column, missing table or lack of permission is turned into its own status.
    if (status == GVB_DBMS_ERROR) return status;
    DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, status);
    if (int mapped = db_status_of_diag(&record, DB_DIAG_COLUMN_MISSING | DB_DIAG_TABLE_MISSING | DB_DIAG_NO_PERMISSION, 0))
      return mapped;
    db_set_instance_xerr(record);
    return GVB_DBMS_ERROR;
  }
  int described = 0;
  int32_t* sizes = nullptr;
  int16_t* types = nullptr;
  status = db_describe_select(stream, &statement.handle, &described, definitions, &sizes, &types);
  // On success the stream takes over the sizes and bind types, so its previous arrays are freed
  // first. Without a stream, or after a failure, they have no owner and are freed here.
  if (stream && status == 0) {
    std::free(stream->describe_sizes);
    std::free(stream->describe_bind_types);
    stream->describe_sizes = sizes;
    stream->describe_bind_types = types;
    stream->describe_count = described;
  } else {
    std::free(sizes);
    std::free(types);
  }
  if (status != 0) return status;
  // At least one slot is asked for, because calloc of zero elements may return null, which would
  // read as lack of memory.
  if (layers) {
    *layers = static_cast<LAYER**>(std::calloc(static_cast<size_t>(described > 0 ? described : 1), sizeof(LAYER*)));
    if (!*layers) return GVB_SERVER_NO_MEMORY;
  }
  DB_COLUMN_DEF* defs = *definitions;
  bool has_rowid = registration && (registration->object_flags & DB_REG_HAS_ROWID);
  bool seen_rowid = false;
  for (int i = 0; i < described; ++i) {
    // Only the first match is marked. If the row id column is selected twice, the second one is
    // described as DB_ROWID_NONE.
    if (has_rowid && !seen_rowid && strcasecmp(ColumnName(defs[i]).c_str(), registration->rowid_column) == 0) {
      defs[i].rowid_type = (registration->object_flags & DB_REG_ROWID_BY_SYSTEM) ? DB_ROWID_SYSTEM : DB_ROWID_USER;
      seen_rowid = true;
    } else {
      defs[i].rowid_type = DB_ROWID_NONE;
    }
  }
  for (int i = 0; i < described; ++i) {
    // A shape column arrives from the describe as a BLOB and is relabelled here. This happens only
    // if the caller asked for layers, because its entry there is set together with the type; the
    // entry is the stream's own layer pointer, not a copy.
    if (stream && registration && (registration->object_flags & DB_REG_HAS_LAYER) && layers &&
        defs[i].column_type == SB_COLUMN_BLOB && db_stream_is_shape_column(stream, &defs[i])) {
      defs[i].column_type = SB_COLUMN_SHAPE;
      defs[i].size = 0;
      defs[i].decimal_digits = 0;
      (*layers)[i] = stream->layer;
    }
    // Runs after the shape test and does not look at the column type, so a column that matches
    // both ends up as a raster.
    if (stream && registration && (registration->object_flags & DB_REG_HAS_RASTER) &&
        db_stream_is_raster_column(stream, &defs[i])) {
      defs[i].column_type = SB_COLUMN_RASTER;
      defs[i].size = 0;
      defs[i].decimal_digits = 0;
    }
  }
  return 0;
}

// An unqualified name is judged by its column part alone, while a qualified one must also match
// the stream's owner and table. Case is ignored throughout. A stream with an empty spatial column
// name has no match.
int db_stream_is_shape_column(DB_STREAM* stream, const DB_COLUMN_DEF* definition) {
  ColumnParts p = split_column(stream, definition);
  if (!stream->spatial_column[0] || strcasecmp(p.column, stream->spatial_column) != 0) return 0;
  if (!p.table[0]) return 1;
  return strcasecmp(p.owner, stream->owner) == 0 && strcasecmp(p.table, stream->table_name) == 0 ? 1 : 0;
}

// Accepts the name in all capitals or all small letters, not mixed. Without a table part it
// matches only if the stream has a table; with one, owner and table must agree in case as well.
int db_stream_is_row_id_column(DB_STREAM* stream, const DB_COLUMN_DEF* definition) {
  ColumnParts p = split_column(stream, definition);
  if (std::strcmp(p.column, "GV_ROW_ID") != 0 && std::strcmp(p.column, "gv_row_id") != 0) return 0;
  if (!p.table[0]) return stream->table_name[0] ? 1 : 0;
  return std::strcmp(p.owner, stream->owner) == 0 && std::strcmp(p.table, stream->table_name) == 0 ? 1 : 0;
}

// Follows the same steps as the shape test, but against the stream's raster owner, table and
// column, and with case taken into account.
int db_stream_is_raster_column(DB_STREAM* stream, const DB_COLUMN_DEF* definition) {
  ColumnParts p = split_column(stream, definition);
  if (std::strcmp(p.column, stream->raster_column) != 0) return 0;
  if (!p.table[0]) return 1;
  return std::strcmp(p.owner, stream->raster_owner) == 0 && std::strcmp(p.table, stream->raster_table) == 0 ? 1 : 0;
}

// The caller's buffer must hold 13 bytes, terminator included.
int DB_dbms_get_name(char* name) {
  std::strcpy(name, "DB2/Extended");
  return 0;
}

// The names are known by position, so entries must keep their order; "NONE" fills a position
// without removing it.
int DB_dbms_get_function_name(int* count, char (**list)[32]) {
  static const char* const names[DB_FUNCTION_NAME_COUNT] = {
      "UPPER", "LOWER", "CONCAT", "ASCII", "LENGTH", "NONE", "CHR", "LTRIM", "RTRIM", "SUBSTR",
      "NONE", "SOUNDEX", "REPLACE", "NONE", "CEIL", "FLOOR", "ROUND", "LN", "LOG10", "LOG",
      "MOD", "POWER", "SIGN", "TRUNC", "NONE", "NONE", "NONE", "ASIN", "ACOS", "ATAN",
      "HEX", "SIN", "COS", "TAN", "DAYS", "NONE", "LOCATE", "ABS", "VARIANCE", "STDDEV",
      "AVG", "COUNT", "MAX", "MIN", "SUM", "VALUE", "TRANSLATE", "CAST", "USER",
      "%", "_", "\"", "\"", "NONE", "NONE", "ESCAPE", ""};
  *count = DB_FUNCTION_NAME_COUNT;
  // The count is set before this test, so a call without a list still learns how many names there
  // are, although it gets an error status.
  if (!list) return GVB_INVALID_PARAM_VALUE;
  return text_list(names, DB_FUNCTION_NAME_COUNT, count, list);
}

int DB_dbms_get_qualify_rules(int* flags, char* separator) {
  // The separator written below takes 4 bytes with its terminator, which the caller must provide.
  if (!flags || !separator) return GVB_INVALID_PARAM_VALUE;
  *flags = DB_QUALIFY_RULES;
  std::strcpy(separator, "...");
  return 0;
}

int DB_dbms_get_reserved_keyword_list(int* count, char (**list)[32]) {
  static const char* const words[DB_RESERVED_KEYWORD_COUNT] = {
      "ACCESS", "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUDIT", "AVG", "BETWEEN", "BY",
      "CHAR", "CHARACTER", "CHECK", "CLUSTER", "COLUMN", "COMMENT", "COMPRESS", "CONECT", "CREATE",
      "CURRENT", "DATE", "DECIMAL", "DEFAULT", "DELETE", "DESC", "DISTINCT", "DROP", "ELSE", "EXCLUSIVE",
      "EXEC", "EXISTS", "FETCH", "FILE", "FLOAT", "FOR", "FROM", "GRANT", "GROUP", "HAVING", "IDENTIFIED",
      "IMMEDIATE", "IN", "INCREMENT", "INDEX", "INITIAL", "INSERT", "INTEGER", "INTERSECT", "INTO", "IS",
      "LEVEL", "LIKE", "LOCK", "LONG", "MAXEXTENT", "MINUS", "MODE", "MODIFY", "NOAUDIT", "NOCOMPRESS",
      "NOT", "NOWAIT", "NULL", "NUMERER", "OF", "OFFLINE", "ON", "ONLINE", "OPTION", "OR", "ORDER", "PLI",
      "PCTREE", "PRIOR", "PRIVILEGES", "PUBLIC", "RAW", "RENAME", "RESOURCE", "REVOKE", "ROW", "ROWID",
      "ROWLABEL", "ROWNUM", "ROWS", "SELECT", "SESSION", "SET", "SHARE", "SIZE", "SMALLINT", "START",
      "SUCCESSFUL", "SYNONYM", "SYSDATE", "TABLE", "THEN", "TO", "TRIGGER", "UID", "UNION", "UNIQUE",
      "UPDATE", "USER", "VALIDATE", "VALUES", "VARCHAR", "VARCHAR2", "VIEW", "WHENEVER", "WHERE", "WITH"};
  // The arguments are tested before anything is written. The list comes back as a new array that
  // the caller frees.
  if (!count || !list) return GVB_INVALID_PARAM_VALUE;
  return text_list(words, DB_RESERVED_KEYWORD_COUNT, count, list);
}

// Fills name patterns into an array supplied by the caller, which must have room for slots 0 to
// 13.
int DB_dbms_shape_attr_name(int* word, int* count, char (*names)[32]) {
  *word = 0;
  if (!names) {
    *count = 0;
    return GVB_SERVER_NO_MEMORY;
  }
  static const char* const attributes[] = {"NumPoints", "Xmin", "Xmax", "Ymin", "Ymax", "Zmin",
                                           "Zmax",      "Mmin", "Mmax", "Area", "Length", "Anno_Text"};
  int slot = 0;
  for (const char* attribute : attributes) {
    // Slot 1 is kept for the entity function written after the loop. NumPoints goes to slot 0, the
    // other eleven attributes to slots 2 to 12, and the row id to 13.
    if (slot == 1) ++slot;
    // The doubled percent sign survives as a format for later use: the entry reads
    // "%s..NumPoints()", with the first part still to be filled in.
    std::snprintf(names[slot++], 32, "%%s..%s()", attribute);
  }
  std::snprintf(names[1], 32, "%s.%s(%%s)", "DB2GSE", "GvbEntity");
  std::snprintf(names[13], 32, "%s", "GV_ROW_ID");
  *count = DB_SHAPE_ATTR_COUNT;
  return 0;
}

int DB_dbms_shape_attr_name_resolve(void) { return DB_ATTR_NAME_NOT_SUPPORTED; }
int DB_dbms_get_properties(void) { return DB_DBMS_PROPERTIES; }

int DB_dbms_get_nlsenv(char* name) {
  std::strcpy(name, "NLS_LANG");
  return 0;
}

int DB_dbms_is_case_sensitive(void) { return 0; }
int DB_update_sdodim_table(void) { return 0; }
int DB_convert_binary_layer(void) { return 0; }
int DB_convert_binary_table(void) { return 0; }

// Writes " DB2GSE.%s", itself a format with a leading blank. The buffer needs 11 bytes.
int db_make_gse_schema_format(char* format) {
  std::sprintf(format, " %s.%%s", "DB2GSE");
  return 0;
}

// Asks the driver for its own name of an SQL type and returns the first one listed, as a copy the
// caller frees. DB_NO_DATA means the driver has no such type, which lets DB_get_data_type try a
// substitute.
int get_a_data_type(int sql_type, char** type_name) {
  SQLHSTMT statement = nullptr;
  SQLCHAR name[129] = {0};
  SQLLEN length = 0;
  SQLRETURN rc = db_open_cursor(nullptr, &statement);
  if (rc != 0) return GVB_DBMS_ERROR;
  rc = SQLGetTypeInfo(statement, static_cast<SQLSMALLINT>(sql_type));
  // One byte less than the array is offered, so its last byte stays zero.
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement, 1, SQL_C_CHAR, name, 128, &length);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement);
  if (rc == SQL_NO_DATA) {
    db_free_stmt(&statement);
    return DB_NO_DATA;
  }
  if (!SQL_SUCCEEDED(rc)) {
    // The diagnostics must be read before the statement is freed, because they go with the handle.
    DB_CLI_ERROR record = db_get_diag_rec(&statement, rc);
    db_free_stmt(&statement);
    std::fprintf(stderr, "get_a_data_type error %ld (type = %ld)\n", static_cast<long>(rc), static_cast<long>(sql_type));
    db_set_instance_xerr(record);
    return GVB_DBMS_ERROR;
  }
  db_free_stmt(&statement);
  *type_name = strdup(reinterpret_cast<const char*>(name));
  return *type_name ? 0 : GVB_SERVER_NO_MEMORY;
}

// Returns the database's name for a type from a cache, querying the driver on the first request.
// The text belongs to the cache and must not be freed by the caller.
int DB_get_data_type(int sql_type, const char** type_name) {
  static const struct {
    int type;
    // Whichever of the two is asked for first fills the entry: after a request for DECIMAL, a
    // request for NUMERIC gets the same text without a query.
    int key;  // NUMERIC and DECIMAL share one entry
    // Types to try in order, ended by 0. For SQL_DOUBLE the driver is asked for DOUBLE, then
    // FLOAT, then REAL, and the first it knows is used.
    int lookups[3];
  } table[] = {{SQL_INTEGER, SQL_INTEGER, {SQL_INTEGER, 0, 0}},
               {SQL_VARCHAR, SQL_VARCHAR, {SQL_VARCHAR, SQL_CHAR, 0}},
               {SQL_SMALLINT, SQL_SMALLINT, {SQL_SMALLINT, SQL_INTEGER, 0}},
               {SQL_CHAR, SQL_CHAR, {SQL_CHAR, 0, 0}},
               {SQL_DOUBLE, SQL_DOUBLE, {SQL_DOUBLE, SQL_FLOAT, SQL_REAL}},
               {SQL_NUMERIC, SQL_NUMERIC, {SQL_NUMERIC, 0, 0}},
               {SQL_DECIMAL, SQL_NUMERIC, {SQL_DECIMAL, 0, 0}},
               {SQL_REAL, SQL_REAL, {SQL_REAL, 0, 0}},
               {SQL_BLOB, SQL_BLOB, {SQL_BLOB, 0, 0}},
               {SQL_VARBINARY, SQL_VARBINARY, {SQL_VARBINARY, 0, 0}},
               {SQL_LONGVARCHAR, SQL_LONGVARCHAR, {SQL_LONGVARCHAR, 0, 0}}};
  const auto* row = std::find_if(std::begin(table), std::end(table), [&](const auto& r) { return r.type == sql_type; });
  if (row == std::end(table)) {
    std::fprintf(stderr, "Unexpected data type (%d) in DB_get_data_type\n", sql_type);
    return GVB_DBMS_ERROR;
  }
  // The lock stays held during the driver query, so two threads do not look up the same type at
  // once; other callers wait meanwhile.
  std::lock_guard<std::mutex> lock(g_type_mutex);
  if (auto hit = g_type_names.find(row->key); hit != g_type_names.end()) {
    *type_name = hit->second.c_str();
    return 0;
  }
  for (int lookup : row->lookups) {
    if (lookup == 0) break;
    char* name = nullptr;
    int status = get_a_data_type(lookup, &name);
    // Only a type the driver lacks leads on to the next substitute. A real error ends the search
    // and nothing is cached, so a later call tries again.
    if (status == DB_NO_DATA) continue;
    if (status != 0) return GVB_DBMS_ERROR;
    auto inserted = g_type_names.emplace(row->key, name);
    // The map holds its own std::string copy, so the strdup'ed text can go.
    std::free(name);
    *type_name = inserted.first->second.c_str();
    return 0;
  }
  std::fprintf(stderr, "RDBMS driver unable to support data type (%d) in DB_get_data_type\n", sql_type);
  return GVB_DBMS_ERROR;
}

// The list has exactly one entry, the current database, in an array the caller frees.
int DB_database_list(DB_INSTANCE* instance, int* count, char (**list)[32]) {
  char name[32] = {0};
  DB_database_get_current(instance, name);
  const char* names[] = {name};
  return text_list(names, 1, count, list);
}

// Accepts whatever name it is given and changes nothing.
int DB_database_use(DB_INSTANCE*, const char*) { return 0; }

// bind_type must match the structure behind cli_value: anything other than SQL_C_DATE and
// SQL_C_TIME is read as a timestamp. For 2024-03-01 the result has tm_year 124, tm_mon 2 and
// tm_yday 60. A timestamp's fraction is dropped, as tm has no place for it.
void db_cli_date_to_tm(const void* cli_value, struct tm* out, int bind_type) {
  *out = tm{};
  int month = 1, day = 1, year = 1900;
  if (bind_type == SQL_C_DATE) {
    const auto* d = static_cast<const DATE_STRUCT*>(cli_value);
    year = d->year, month = d->month, day = d->day;
  } else if (bind_type == SQL_C_TIME) {
    const auto* t = static_cast<const TIME_STRUCT*>(cli_value);
    out->tm_hour = t->hour;
    out->tm_min = t->minute;
    out->tm_sec = t->second;
    // A time has no date, so the date fields stay zero, tm_mday included, and the calendar steps
    // below are skipped. The -1 marks daylight saving as unknown.
    out->tm_isdst = -1;
    return;
  } else {
    const auto* ts = static_cast<const TIMESTAMP_STRUCT*>(cli_value);
    year = ts->year, month = ts->month, day = ts->day;
    out->tm_hour = ts->hour;
    out->tm_min = ts->minute;
    out->tm_sec = ts->second;
  }
  out->tm_year = year - 1900;
  out->tm_mon = month - 1;
  out->tm_mday = day;
  out->tm_isdst = -1;
  out->tm_wday = GVS_get_day_of_week(month, day, year);
  out->tm_yday = GVS_get_day_of_year(month, day, year) - 1;  // counts 1 January as 1; tm counts it as 0
}

// The reverse of db_cli_date_to_tm under the same bind types. Fields are copied without
// normalising, so a tm_mon of 12 would become month 13; the caller must pass a tm already in
// range.
void db_tm_to_cli_date(const struct tm* in, void* cli_value, int bind_type) {
  if (bind_type == SQL_C_DATE) {
    auto* d = static_cast<DATE_STRUCT*>(cli_value);
    d->year = static_cast<SQLSMALLINT>(in->tm_year + 1900);
    d->month = static_cast<SQLUSMALLINT>(in->tm_mon + 1);
    d->day = static_cast<SQLUSMALLINT>(in->tm_mday);
  } else if (bind_type == SQL_C_TIME) {
    auto* t = static_cast<TIME_STRUCT*>(cli_value);
    t->hour = static_cast<SQLUSMALLINT>(in->tm_hour);
    t->minute = static_cast<SQLUSMALLINT>(in->tm_min);
    t->second = static_cast<SQLUSMALLINT>(in->tm_sec);
  } else {
    auto* ts = static_cast<TIMESTAMP_STRUCT*>(cli_value);
    ts->year = static_cast<SQLSMALLINT>(in->tm_year + 1900);
    ts->month = static_cast<SQLUSMALLINT>(in->tm_mon + 1);
    ts->day = static_cast<SQLUSMALLINT>(in->tm_mday);
    ts->hour = static_cast<SQLUSMALLINT>(in->tm_hour);
    ts->minute = static_cast<SQLUSMALLINT>(in->tm_min);
    ts->second = static_cast<SQLUSMALLINT>(in->tm_sec);
    // Set explicitly because the structure is the caller's and may hold old bytes; whole seconds
    // are all a tm can give.
    ts->fraction = 0;
  }
}

// Returns a pointer into the given text, not a copy: "own.tab.col" gives "col". A text without a
// point comes back whole, one ending in a point gives an empty text, and null gives null.
const char* db_name_last_part(const char* text) {
  const char* dot = text ? std::strrchr(text, '.') : nullptr;
  return dot ? dot + 1 : text;
}

// Looks up the spatial column recorded for a table, with the current user as default owner. A
// table without a layer row returns 0 and leaves column untouched, so the caller should set it
// empty beforehand to recognise that case.
int db_layer_get_spatial_column(const char* table_name, char* column) {
  char database[32] = {0}, owner[32] = {0}, table[160] = {0}, user[32] = {0};
  db_get_current_user(user);
  db_parse_table_name(db_current_instance(), table_name, user, database, owner, table);
  char layers[256], text[512];
  db_make_layers_table_name(db_current_instance(), layers);
  // Table and owner travel as values, never as SQL text.
  std::snprintf(text, sizeof text, "SELECT spatial_column FROM %s WHERE table_name = ? AND owner = ?", layers);
  DbStatement statement;
  char found[32] = {0};
  SQLLEN indicator = 0;
  SQLRETURN rc = db_prepare_cursor(nullptr, &statement.handle, text, 0);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 159, 0, table, 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 31, 0, owner, 0, nullptr);
  // The binding only names the target; found is filled by the fetch and stays empty until then.
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_CHAR, found, sizeof found, &indicator);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement.handle);
  if (rc == SQL_NO_DATA) return 0;
  if (!SQL_SUCCEEDED(rc)) {
    // db_prepare_cursor may have returned this status itself, and then no diagnostics are read
    // over it. The handle is passed on only if it was allocated.
    if (rc != GVB_DBMS_ERROR) db_set_instance_xerr(db_get_diag_rec(statement.handle ? &statement.handle : nullptr, rc));
    return GVB_DBMS_ERROR;
  }
  // Copies all 32 bytes, not just the text, so the caller's buffer must be at least that long.
  std::memcpy(column, found, sizeof found);
  return 0;
}

}  // extern "C"
