// Names of column types, the geometry type a layer's entity flags allow, the
// SQL keyword test and legal column names made from other names (at most 63 characters: a
// longer name, or a prefixed one, is refused rather than cut).
#include <strings.h>

#include <cstring>
#include <string>

#include "admin/adm_tables_shared.h"

namespace {

// Counts characters without the terminating zero, so a buffer given to GVS_ColName_Generate needs
// room for 64 bytes.
constexpr size_t kColumnNameLimit = 63;

// Indexed by code minus 1, so the order is fixed: code 1 is GV_SMALLINT and code 8 is GV_SHAPE.
constexpr const char* kColumnTypeNames[] = {"GV_SMALLINT", "GV_INTEGER", "GV_FLOAT", "GV_DOUBLE",
                                            "GV_STRING",   "GV_BLOB",    "GV_DATE",  "GV_SHAPE"};
// Entry i names code 20 + i, from GV_POINT at 20 to GV_GEOMETRY at 31; GVS_eflags_to_geo_type
// returns codes from this same range.
constexpr const char* kGeometryTypeNames[] = {
    "GV_POINT",        "GV_CURVE",      "GV_LINESTRING", "GV_SURFACE",         "GV_POLYGON",      "GV_GEOMETRYCOLLECTION",
    "GV_MULTISURFACE", "GV_MULTICURVE", "GV_MULTIPOINT", "GV_MULTILINESTRING", "GV_MULTIPOLYGON", "GV_GEOMETRY"};
constexpr int32_t kFirstGeometryType = 20;

// Words of a column-type text, in the order they are tried, with their codes.
struct TypeWord {
  const char* word;
  int code;
};
// Order settles ambiguous abbreviations: "S" gives 1 because SMALLINT stands before STRING, while
// "ST" gives 5; "D" gives 4 and "DA" gives 7. Code 8 has no word here, so the text "GV_SHAPE"
// yields 0.
constexpr TypeWord kTypeWords[] = {{"INTEGER", 2}, {"LONG", 2},   {"DBL", 4},    {"DOUBLE", 4}, {"FLT", 3},
                                   {"FLOAT", 3},   {"SMALLINT", 1}, {"SINT", 1}, {"STRING", 5}, {"DATE", 7},
                                   {"BLOB", 6}};

constexpr const char* kSqlKeywords[] = {
    "ALL",       "AND",        "ANY",      "AS",         "ASC",       "AUTHORIZATION", "AVG",     "BEGIN",
    "BETWEEN",   "BY",         "CHAR",     "CHARACTER",  "CHECK",     "CLOSE",         "COBOL",   "COMMIT",
    "CONTINUE",  "COUNT",      "CREATE",   "CURRENT",    "CURSOR",    "DEC",           "DECIMAL", "DECLARE",
    "DELETE",    "DESC",       "DISTINCT", "DOUBLE",     "END",       "ESCAPE",        "EXEC",    "EXIST",
    "FETCH",     "FLOAT",      "FOR",      "FORTRAN",    "FOUND",     "FROM",          "GO",      "GOTO",
    "GRANT",     "GROUP",      "HAVING",   "IN",         "INDICATOR", "INSERT",        "INT",     "INTEGER",
    "INTO",      "IS",         "LANGUAGE", "LIKE",       "MAX",       "MIN",           "MODULE",  "NOT",
    "NULL",      "NUMERIC",    "OF",       "ON",         "OPEN",      "OPTION",        "OR",      "ORDER",
    "PASCAL",    "PLI",        "PRECISION", "PRIVILEGES", "PROCEDURE", "PUBLIC",       "REAL",    "ROLLBACK",
    "SCHEMA",    "SECTION",    "SELECT",   "SET",        "SMALLINT",  "SOME",          "SQL",     "SQLCODE",
    "SQLERROR",  "SUM",        "TABLE",    "TO",         "UNION",     "UNIQUE",        "UPDATE",  "USER",
    "VALUES",    "VIEW",       "WHENEVER", "WHERE",      "WITH",      "WORK"};

}  // namespace

extern "C" {

// A leading "GV_" is skipped; the rest matches a word over its own length, so an abbreviation
// names the first word it begins.
int GVS_ColType_Chr2Int(const char* text) {
  if (!text || !*text) return 0;
  if (strncasecmp(text, "GV_", 3) == 0) text += 3;
  const size_t length = std::strlen(text);
  // Comparing over the text's length lets "INT" match INTEGER, while a text longer than the word,
  // such as "INTEGER4", fails at the word's terminating zero.
  for (const TypeWord& w : kTypeWords)
    if (strncasecmp(text, w.word, length) == 0) return w.code;
  return 0;
}

const char* GVS_ColType_Int2Chr(int32_t code, int* status) {
  if (status) *status = 0;
  if (code >= 1 && code <= 8) return kColumnTypeNames[code - 1];
  if (code >= kFirstGeometryType && code < kFirstGeometryType + 12) return kGeometryTypeNames[code - kFirstGeometryType];
  // An unknown code still returns printable text, so only the status tells a caller that the
  // lookup failed.
  if (status) *status = GVS_INVALID_COLUMN_TYPE;
  return "GV_ColType_Unknown";
}

void GVS_eflags_to_geo_type(int32_t flags, int32_t* geometry_type) {
  if (!geometry_type) return;
  // Either line bit, or both, counts as one kind, and the multipart bit is no kind by itself.
  const bool points = flags & 0x2, lines = flags & (0x4 | 0x8), areas = flags & 0x10, multipart = flags & 0x40000;
  // No kind or a mix falls back to the general GV_GEOMETRY: 0x2 with 0x10 sums to 2 and gives 31.
  if (points + lines + areas != 1) {
    *geometry_type = 31;
    return;
  }
  // Exactly one of these three tests holds here; for example, flags 0x40010 give 30,
  // GV_MULTIPOLYGON.
  if (points) *geometry_type = multipart ? 28 : 20;
  if (lines) *geometry_type = multipart ? 29 : 22;
  if (areas) *geometry_type = multipart ? 30 : 24;
}

// Matches whole words in any case, so "order" is a keyword and "order_id" is not; a null name
// counts as none.
int GVS_is_sql_keyword(const char* name) {
  if (!name) return 0;
  for (const char* word : kSqlKeywords)
    if (strcasecmp(name, word) == 0) return 1;
  return 0;
}

// The two buffers must not overlap, since out is emptied before name is read. A refusal for length
// therefore leaves out empty.
int GVS_ColName_Generate(char* out, const char* name, const char* prefix) {
  if (!out || !name) return GVB_INVALID_POINTER;
  out[0] = '\0';
  std::string result(name);
  if (result.size() > kColumnNameLimit) return GVB_INVALID_PARAM_VALUE;
  for (char& ch : result)
    if (ch == '#' || ch == '-') ch = '_';
  int status = 0;
  // Tested after the replacements, on the name as it would be stored. "ORDER" with prefix "C_"
  // becomes "C_ORDER" and returns 0.
  if (GVS_is_sql_keyword(result.c_str())) {
    if (prefix && *prefix) {
      result.insert(0, prefix);
      if (result.size() > kColumnNameLimit) return GVB_INVALID_PARAM_VALUE;
    } else {
      // Not a refusal: the unchanged keyword is still copied to out, and the caller decides from
      // the status.
      status = ADM_SQL_KEYWORD;
    }
  }
  std::strcpy(out, result.c_str());
  return status;
}

}  // extern "C"
