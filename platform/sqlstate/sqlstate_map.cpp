#include "sqlstate/sqlstate_map.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

struct Row {
  std::string_view postgres;
  sqlstate_statement statement;  // OTHER: any statement without a row of its own
  std::string_view cli;
  std::string_view dbms;
  std::string_view routine;
  int32_t sqlcode;
};

// One row per PostgreSQL state, and a row before it for each statement kind that DB2 answers
// differently. The procedures' SQLCA keeps the CLI's 42S.. states that the catalogue code tests.
constexpr Row kRows[] = {
    {"02000", SQLSTATE_STATEMENT_OTHER, "02000", "02000", "02000", 100},     // no row
    {"0A000", SQLSTATE_STATEMENT_OTHER, "42997", "42997", "42997", -270},    // not supported
    {"21000", SQLSTATE_STATEMENT_OTHER, "21000", "21000", "21000", -811},    // more than one row
    {"22001", SQLSTATE_STATEMENT_OTHER, "22001", "22001", "22001", -433},    // too long (-302 from a parameter)
    {"22002", SQLSTATE_STATEMENT_OTHER, "22002", "22002", "22002", -305},    // NULL without indicator
    {"22003", SQLSTATE_STATEMENT_OTHER, "22003", "22003", "22003", -413},    // numeric out of range
    {"22007", SQLSTATE_STATEMENT_OTHER, "22007", "22007", "22007", -180},    // bad date or time
    {"22008", SQLSTATE_STATEMENT_OTHER, "22008", "22008", "22008", -181},    // date or time out of range
    {"2200H", SQLSTATE_STATEMENT_OTHER, "23522", "23522", "2200H", -359},    // ids of a sequence used up
    {"22012", SQLSTATE_STATEMENT_OTHER, "22012", "22012", "22012", -801},    // division by zero
    {"22P02", SQLSTATE_STATEMENT_OTHER, "22005", "22018", "22018", -420},    // invalid text for a value
    {"23502", SQLSTATE_STATEMENT_OTHER, "23000", "23502", "23502", -407},    // null into not null
    {"23503", SQLSTATE_STATEMENT_DELETE_RESTRICT, "23000", "23001", "23001", -532},         // parent row, RESTRICT
    {"23503", SQLSTATE_STATEMENT_DELETE, "23000", "23504", "23504", -532},                  // parent row has children
    {"23503", SQLSTATE_STATEMENT_UPDATE_PARENT_RESTRICT, "23000", "23001", "23001", -531},  // parent key, RESTRICT
    {"23503", SQLSTATE_STATEMENT_UPDATE_PARENT, "23000", "23504", "23504", -531},           // parent key has children
    {"23503", SQLSTATE_STATEMENT_OTHER, "23000", "23503", "23503", -530},    // no parent row
    {"23505", SQLSTATE_STATEMENT_OTHER, "23000", "23505", "23505", -803},    // duplicate key
    {"23514", SQLSTATE_STATEMENT_OTHER, "23000", "23513", "23513", -545},    // check constraint
    {"25006", SQLSTATE_STATEMENT_OTHER, "25006", "25006", "25006", -817},    // read-only transaction
    {"28000", SQLSTATE_STATEMENT_OTHER, "08004", "08004", "08004", -30082},  // login refused
    {"28P01", SQLSTATE_STATEMENT_OTHER, "08004", "08004", "08004", -30082},  // bad password
    {"2BP01", SQLSTATE_STATEMENT_OTHER, "42893", "42893", "42893", -478},    // dependent objects
    {"3D000", SQLSTATE_STATEMENT_OTHER, "08001", "08001", "08001", -1013},   // no such database
    {"40001", SQLSTATE_STATEMENT_OTHER, "40001", "40001", "40001", -911},    // serialization failure
    {"40P01", SQLSTATE_STATEMENT_OTHER, "40001", "40001", "40001", -911},    // deadlock
    {"42501", SQLSTATE_STATEMENT_OTHER, "42502", "42501", "42502", -551},    // no privilege
    {"42601", SQLSTATE_STATEMENT_OTHER, "42601", "42601", "42601", -104},    // syntax error
    {"42602", SQLSTATE_STATEMENT_OTHER, "42602", "42602", "42602", -113},    // invalid name
    {"42622", SQLSTATE_STATEMENT_OTHER, "42622", "42622", "42622", -107},    // name too long
    {"42701", SQLSTATE_STATEMENT_OTHER, "42S21", "42711", "42S21", -612},    // column exists
    {"42703", SQLSTATE_STATEMENT_OTHER, "42S22", "42703", "42S22", -206},    // column missing
    {"42704", SQLSTATE_STATEMENT_DROP_INDEX, "42S12", "42704", "42S12", -204},  // index missing
    {"42704", SQLSTATE_STATEMENT_OTHER, "42704", "42704", "42704", -204},    // object missing
    {"42710", SQLSTATE_STATEMENT_OTHER, "42710", "42710", "42710", -601},    // object exists
    {"42723", SQLSTATE_STATEMENT_OTHER, "42S11", "42723", "42723", -454},    // routine exists
    {"42804", SQLSTATE_STATEMENT_OTHER, "22005", "42821", "42821", -408},    // value of the wrong type
    {"42809", SQLSTATE_STATEMENT_OTHER, "42809", "42809", "42809", -159},    // wrong object type
    {"42883", SQLSTATE_STATEMENT_DROP_PROCEDURE, "42704", "42704", "42704", -204},  // procedure missing
    {"42883", SQLSTATE_STATEMENT_OTHER, "42884", "42884", "42884", -440},    // function missing
    {"42P01", SQLSTATE_STATEMENT_OTHER, "42S02", "42704", "42S02", -204},    // table missing
    {"42P06", SQLSTATE_STATEMENT_OTHER, "42710", "42710", "42710", -601},    // schema exists
    {"42P07", SQLSTATE_STATEMENT_CREATE_INDEX, "42S11", "42710", "42S11", -601},  // index exists
    {"42P07", SQLSTATE_STATEMENT_OTHER, "42S01", "42710", "42S01", -601},    // table exists
    {"42P10", SQLSTATE_STATEMENT_OTHER, "42707", "42707", "42707", -208},    // bad ORDER BY column
    {"42P18", SQLSTATE_STATEMENT_OTHER, "42610", "42610", "42610", -418},    // parameter of unknown type
    {"55P03", SQLSTATE_STATEMENT_BOUNDED_WAIT, "57033", "57033", "57033", -913},  // the statement's bound ran out
    {"55P03", SQLSTATE_STATEMENT_OTHER, "40001", "40001", "40001", -911},    // lock not available
    {"57014", SQLSTATE_STATEMENT_OTHER, "57014", "57014", "57014", -952},    // cancelled
};

void put(char (&out)[6], std::string_view state) {
  size_t n = state.size() < 5 ? state.size() : 5;
  std::memcpy(out, state.data(), n);
  std::memset(out + n, '0', 5 - n);
  out[5] = '\0';
}

sqlstate_db2 answer(std::string_view cli, std::string_view dbms, std::string_view routine, int32_t sqlcode) {
  sqlstate_db2 out{};
  put(out.cli_state, cli);
  put(out.dbms_state, dbms);
  put(out.routine_state, routine);
  out.sqlcode = sqlcode;
  return out;
}

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Upper-cased words of the text's start, past blanks and comments.
size_t next_word(std::string_view text, size_t i, char* word, size_t size) {
  for (;;) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (text.substr(i, 2) == "--") {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.substr(i, 2) == "/*") {
      size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  size_t n = 0;
  while (i < text.size() && (std::isalpha(static_cast<unsigned char>(text[i])) || text[i] == '_')) {
    if (n + 1 < size) word[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    ++i;
  }
  word[n] = '\0';
  return i;
}

}  // namespace

extern "C" sqlstate_db2 sqlstate_to_db2(const char* pg_state, sqlstate_statement statement, int parameter_count) {
  std::string_view state = pg_state ? std::string_view(pg_state, strnlen(pg_state, 5)) : std::string_view();
  if (state.empty()) return answer("HY000", "58004", "58004", -901);
  for (const Row& row : kRows) {
    if (row.postgres != state || (row.statement != statement && row.statement != SQLSTATE_STATEMENT_OTHER)) continue;
    int32_t sqlcode = row.sqlcode == -433 && parameter_count > 0 ? -302 : row.sqlcode;
    return answer(row.cli, row.dbms, row.routine, sqlcode);
  }
  if (state.substr(0, 2) == "38") return answer(state, state, state, -443);
  if (state.substr(0, 2) == "XX") return answer(state, state, state, -901);  // the server's own failure
  if (state.size() < 2 || state.substr(0, 2) == "P0" || !is_digit(state[0]) || !is_digit(state[1]))
    return answer(state, state, state, -438);
  if (state.substr(0, 2) == "08") return answer("08S01", "08001", "08001", -30081);
  return answer(state, state, state, -901);
}

extern "C" sqlstate_statement sqlstate_statement_of(const char* sql) {
  std::string_view text = sql ? sql : "";
  char first[16], second[16];
  size_t i = next_word(text, 0, first, sizeof first);
  next_word(text, i, second, sizeof second);
  std::string_view verb = first, object = second;
  if (verb == "DELETE") return SQLSTATE_STATEMENT_DELETE;
  if (verb == "CREATE" && object == "UNIQUE") return SQLSTATE_STATEMENT_CREATE_INDEX;
  if (verb == "CREATE" && object == "INDEX") return SQLSTATE_STATEMENT_CREATE_INDEX;
  if (verb == "DROP" && object == "INDEX") return SQLSTATE_STATEMENT_DROP_INDEX;
  if (verb == "DROP" && object == "PROCEDURE") return SQLSTATE_STATEMENT_DROP_PROCEDURE;
  return SQLSTATE_STATEMENT_OTHER;
}
