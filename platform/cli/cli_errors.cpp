// PostgreSQL failures as DB2 reports them: the CLI SQLSTATE, the DBMS SQLSTATE and the SQLCODE.
#include <cctype>
#include <cstring>

#include "cli/cli_internal.h"

namespace gvbcli {
namespace {

struct ErrorRow {
  const char* pg_state;
  const char* cli_state;
  const char* dbms_state;
  int sqlcode;
};

// One row per PostgreSQL state; states that depend on the statement kind are decided below.
constexpr ErrorRow kErrors[] = {
    {"42P01", "42S02", "42704", -204},  // undefined table
    {"42703", "42S22", "42703", -206},  // undefined column
    {"42501", "42502", "42501", -551},  // insufficient privilege
    {"42701", "42S21", "42711", -612},  // duplicate column
    {"42601", "42601", "42601", -104},  // syntax error
    {"42P10", "42707", "42707", -208},  // invalid column reference (ORDER BY)
    {"42883", "42884", "42884", -440},  // undefined function
    {"42723", "42S11", "42723", -454},  // duplicate function or procedure
    {"42710", "42710", "42710", -601},  // duplicate object
    {"42P06", "42710", "42710", -601},  // duplicate schema
    {"42809", "42809", "42809", -159},  // wrong object type
    {"42P18", "42610", "42610", -418},  // parameter of unknown type
    {"42602", "42602", "42602", -113},  // invalid name
    {"42622", "42622", "42622", -107},  // name too long
    {"42804", "22005", "42821", -408},  // value of the wrong type
    {"2BP01", "42893", "42893", -478},  // dependent objects
    {"23505", "23000", "23505", -803},  // duplicate key
    {"23502", "23000", "23502", -407},  // null into a not-null column
    {"23503", "23000", "23503", -530},  // foreign key
    {"23514", "23000", "23513", -545},  // check constraint
    {"22001", "22001", "22001", -302},  // string too long
    {"22003", "22003", "22003", -413},  // numeric out of range
    {"22012", "22012", "22012", -801},  // division by zero
    {"22P02", "22005", "22018", -420},  // invalid text representation
    {"22007", "22007", "22007", -180},  // bad date or time
    {"22008", "22008", "22008", -181},  // date or time out of range
    {"40001", "40001", "40001", -911},  // serialization failure
    {"40P01", "40001", "40001", -911},  // deadlock
    {"55P03", "40001", "40001", -911},  // lock not available (timeout)
    {"57014", "57014", "57014", -952},  // cancelled
    {"25006", "25006", "25006", -817},  // read-only transaction
    {"28P01", "08004", "08004", -30082},// bad password
    {"28000", "08004", "08004", -30082},// login refused
    {"3D000", "08001", "08001", -1013}, // no such database
    {"0A000", "42997", "42997", -270},  // not supported
};

}  // namespace

MappedError map_pg_error(std::string_view pg_state, StatementKind kind) {
  if (pg_state == "42P07") {  // relation exists: table or index
    if (kind == StatementKind::CreateIndex) return {"42S11", "42710", -601};
    return {"42S01", "42710", -601};
  }
  if (pg_state == "42704") {  // undefined object: index, trigger or other
    if (kind == StatementKind::DropIndex) return {"42S12", "42704", -204};
    return {"42704", "42704", -204};
  }
  if (pg_state == "42883" && kind == StatementKind::DropProcedure) return {"42704", "42704", -204};
  for (const ErrorRow& row : kErrors)
    if (pg_state == row.pg_state) return {row.cli_state, row.dbms_state, row.sqlcode};
  std::string state(pg_state.empty() ? "HY000" : pg_state);
  // Class 38 comes from external routines; user-raised states (RAISE ... ERRCODE) are DB2's SIGNAL.
  if (state.compare(0, 2, "38") == 0) return {state, state, -443};
  if (state.compare(0, 2, "P0") == 0 || !std::isdigit(static_cast<unsigned char>(state[0])) ||
      !std::isdigit(static_cast<unsigned char>(state[1])))
    return {state, state, -438};
  if (state.compare(0, 2, "08") == 0) return {"08S01", "08001", -30081};
  return {state, state, -901};
}

void record_pg_failure(Diagnostics& diag, const PGresult* res, PGconn* pg, StatementKind kind) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string message;
  if (res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    message = primary ? primary : PQresultErrorMessage(res);
    if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) message += std::string(" (") + detail + ")";
  }
  if (!state || PQstatus(pg) != CONNECTION_OK) {
    if (message.empty()) message = PQerrorMessage(pg);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (PQstatus(pg) != CONNECTION_OK) {
      diag.add("08S01", -30081, "Communication link failure: " + message);
      diag.dbms_state = "08001";
      diag.sqlcode = -30081;
      return;
    }
    if (!state) {
      diag.add("HY000", kLayerNative, message.empty() ? "General error" : message);
      diag.dbms_state = "58004";
      diag.sqlcode = -901;
      return;
    }
  }
  MappedError m = map_pg_error(state, kind);
  diag.add(m.cli_state, m.sqlcode, message);
  diag.dbms_state = m.dbms_state;
  diag.sqlcode = m.sqlcode;
}

namespace {

// The words of a statement outside literals, quoted names and comments, upper-cased.
std::vector<std::string> leading_words(std::string_view text, size_t limit) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size() && words.size() < limit) {
    char c = text[i];
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '\'' || c == '"') {
      size_t end = text.find(c, i + 1);
      i = end == std::string_view::npos ? text.size() : end + 1;
      words.emplace_back(1, c);
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::string w;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
        w += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++])));
      words.push_back(std::move(w));
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else {
      words.emplace_back(1, c);
      ++i;
    }
  }
  return words;
}

}  // namespace

StatementKind classify_statement(std::string_view text) {
  std::vector<std::string> w = leading_words(text, 4);
  auto at = [&](size_t k) -> std::string_view { return k < w.size() ? std::string_view(w[k]) : ""; };
  std::string_view first = at(0);
  if (first == "SELECT" || first == "WITH" || first == "(" || first == "TABLE") return StatementKind::Select;
  if (first == "VALUES") return StatementKind::Values;
  if (first == "INSERT") return StatementKind::Insert;
  if (first == "UPDATE") return StatementKind::Update;
  if (first == "DELETE") return StatementKind::Delete;
  if (first == "CALL") return StatementKind::Call;
  if (first == "COMMIT") return StatementKind::Commit;
  if (first == "ROLLBACK") return at(1) == "TO" ? StatementKind::Other : StatementKind::Rollback;
  if (first == "LOCK") return StatementKind::Lock;
  if (first == "GRANT") return StatementKind::Grant;
  if (first == "REVOKE") return StatementKind::Revoke;
  if (first == "ALTER") return StatementKind::Alter;
  if (first == "SET") return StatementKind::Set;
  size_t k = 1;
  if (at(k) == "OR" && at(k + 1) == "REPLACE") k += 2;
  if (at(k) == "UNIQUE") ++k;
  std::string_view object = at(k);
  if (first == "CREATE") {
    if (object == "TABLE") return StatementKind::CreateTable;
    if (object == "INDEX") return StatementKind::CreateIndex;
    if (object == "VIEW") return StatementKind::CreateView;
    if (object == "TRIGGER") return StatementKind::CreateTrigger;
    if (object == "PROCEDURE") return StatementKind::CreateProcedure;
    return StatementKind::CreateOther;
  }
  if (first == "DROP") {
    if (object == "TABLE") return StatementKind::DropTable;
    if (object == "INDEX") return StatementKind::DropIndex;
    if (object == "VIEW") return StatementKind::DropView;
    if (object == "TRIGGER") return StatementKind::DropTrigger;
    if (object == "PROCEDURE") return StatementKind::DropProcedure;
    return StatementKind::DropOther;
  }
  return StatementKind::Other;
}

bool has_for_update(std::string_view text) {
  std::vector<std::string> w = leading_words(text, 100000);
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == "FOR" && w[i + 1] == "UPDATE") return true;
  return false;
}

}  // namespace gvbcli
