// PostgreSQL failures as DB2 reports them: the CLI SQLSTATE, the DBMS SQLSTATE and the SQLCODE.
#include <cctype>
#include <cstring>

#include "cli/cli_internal.h"
#include "sqlstate/sqlstate_map.h"

namespace gvbcli {
namespace {

// Only index creation, index and procedure drops, and deletes have a table entry of their own
// here. An UPDATE comes out as OTHER; the values for an update that broke a parent's key come from
// foreign_key_statement alone.
sqlstate_statement table_kind(StatementKind kind) {
  switch (kind) {
    case StatementKind::CreateIndex: return SQLSTATE_STATEMENT_CREATE_INDEX;
    case StatementKind::DropIndex: return SQLSTATE_STATEMENT_DROP_INDEX;
    case StatementKind::DropProcedure: return SQLSTATE_STATEMENT_DROP_PROCEDURE;
    case StatementKind::Delete: return SQLSTATE_STATEMENT_DELETE;
    default: return SQLSTATE_STATEMENT_OTHER;
  }
}

// The state is copied into a string because a view need not end in a zero byte, while the table's
// lookup takes a C string.
MappedError map_pg_error(std::string_view pg_state, sqlstate_statement statement, int parameter_count) {
  std::string state(pg_state);
  sqlstate_db2 m = sqlstate_to_db2(state.c_str(), statement, parameter_count);
  return {m.cli_state, m.dbms_state, m.sqlcode};
}

// Fills the diagnostics in one of three ways: a lost connection gives 08S01 with -30081, a failure
// without a state gives HY000 with -901, and the rest goes through the shared table. A null result
// is allowed; the text then comes from the connection.
void record_failure(Diagnostics& diag, const PGresult* res, PGconn* pg, sqlstate_statement statement,
                    int parameter_count) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string message;
  if (res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    message = primary ? primary : PQresultErrorMessage(res);
    // The detail follows the primary message in parentheses, as in "primary (detail)".
    if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) message += std::string(" (") + detail + ")";
  }
  // The connection is checked even when the result carries a state: once the link is down, that
  // outranks whatever the server last reported.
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
  MappedError m = map_pg_error(state, statement, parameter_count);
  diag.add(m.cli_state, m.sqlcode, message);
  diag.dbms_state = m.dbms_state;
  diag.sqlcode = m.sqlcode;
}

// The table an UPDATE writes, as its text names it (a quoted name holds no blank).
std::string update_target(std::string_view text) {
  // The statement's first word is skipped by the length of UPDATE, six characters. In "UPDATE s.t
  // SET a = 1" the name starts at 7 and ends before the blank at 10, which gives "s.t". A text
  // that ends too early gives an empty name.
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text.size() - i < 6) return "";
  i = text.find_first_not_of(" \t\r\n", i + 6);
  if (i == std::string_view::npos) return "";
  size_t end = text.find_first_of(" \t\r\n(", i);
  return std::string(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
}

// A foreign key broken by a DELETE or UPDATE: PostgreSQL gives one state whether the statement
// left a child row without its parent or took a parent's key from its children, and whether the
// rule is NO ACTION or RESTRICT. The constraint's row in the catalogue tells them apart: an
// UPDATE broke the parent's side when it wrote the referenced table (in a table that refers to
// itself, when the server says the key is still referenced).
sqlstate_statement foreign_key_statement(Dbc* dbc, const PGresult* failed, StatementKind kind,
                                         std::string_view text) {
  // The answer whenever the failure is no foreign key violation (23503) or the constraint cannot
  // be identified, so a failed lookup never hides the original error.
  sqlstate_statement plain = table_kind(kind);
  const char* state = failed ? PQresultErrorField(failed, PG_DIAG_SQLSTATE) : nullptr;
  if (!state || std::strcmp(state, "23503") != 0 || (kind != StatementKind::Delete && kind != StatementKind::Update))
    return plain;
  const char* schema = PQresultErrorField(failed, PG_DIAG_SCHEMA_NAME);
  const char* table = PQresultErrorField(failed, PG_DIAG_TABLE_NAME);
  const char* constraint = PQresultErrorField(failed, PG_DIAG_CONSTRAINT_NAME);
  if (!schema || !table || !constraint) return plain;
  const std::string target = kind == StatementKind::Update ? update_target(text) : "";
  const char* values[4] = {schema, table, constraint, target.c_str()};
  auto [ok, results, lookup_failed, failed_at, began] = dbc->run(TxUse::Within, [&](Pipeline& p) {
    // The reported table is matched with the side that holds the foreign key (conrelid). For a
    // DELETE the fourth parameter is empty, so nullif makes it NULL and the third column is NULL
    // too; to_regclass likewise gives NULL, not an error, for a name it does not find.
    p.query("SELECT c.confdeltype, c.confupdtype, c.confrelid = to_regclass(nullif($4, '')), "
            "c.confrelid = c.conrelid FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid "
            "JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.nspname = $1 AND t.relname = $2 AND "
            "c.conname = $3 AND c.contype = 'f'",
            4, nullptr, values, nullptr, nullptr, 0);
  });
  if (!ok || PQntuples(results[0].get()) != 1) return plain;
  const PGresult* rule = results[0].get();
  // Compares the first character of a text value: 't' for a true boolean, 'r' for RESTRICT. A NULL
  // column reads as an empty string and so matches neither.
  auto is = [&](int column, char value) { return PQgetvalue(rule, 0, column)[0] == value; };
  if (kind == StatementKind::Delete)
    return is(0, 'r') ? SQLSTATE_STATEMENT_DELETE_RESTRICT : SQLSTATE_STATEMENT_DELETE;
  const char* message = PQresultErrorField(failed, PG_DIAG_MESSAGE_DETAIL);
  // In a table that refers to itself the target matches on both sides, so the server's detail
  // decides: changing a key that other rows use is the parent's side, while pointing a row at a
  // missing key is the child's and keeps the plain mapping.
  bool parent = is(2, 't') && (!is(3, 't') || (message && std::strstr(message, "is still referenced")));
  if (!parent) return plain;
  return is(1, 'r') ? SQLSTATE_STATEMENT_UPDATE_PARENT_RESTRICT : SQLSTATE_STATEMENT_UPDATE_PARENT;
}

}  // namespace

// The one table of platform/sqlstate, shared with the stored-procedure runtime.
MappedError map_pg_error(std::string_view pg_state, StatementKind kind, int parameter_count) {
  return map_pg_error(pg_state, table_kind(kind), parameter_count);
}

// State 55P03 (lock not available) counts only while lock_wait is above zero; otherwise it is
// mapped by the statement's kind like any other state.
bool bounded_wait_ran_out(const Dbc* dbc, const PGresult* failed) {
  const char* state = failed ? PQresultErrorField(failed, PG_DIAG_SQLSTATE) : nullptr;
  return dbc->lock_wait > 0 && state && std::strcmp(state, "55P03") == 0;
}

// Makes no catalogue lookup, so it also serves where no statement result exists, as when the COPY
// path cannot switch pipeline mode and passes null.
void record_pg_failure(Diagnostics& diag, const PGresult* res, const Dbc* dbc, StatementKind kind,
                       int parameter_count) {
  const sqlstate_statement statement = bounded_wait_ran_out(dbc, res) ? SQLSTATE_STATEMENT_BOUNDED_WAIT : table_kind(kind);
  record_failure(diag, res, dbc->pg, statement, parameter_count);
}

// May run a catalogue query before it records anything, so the connection must be able to take
// one: the COPY path undoes its work and syncs the transaction state before calling this. A lock
// wait that ran out skips the lookup.
void record_statement_failure(Stmt* s, const PGresult* res, int parameter_count) {
  if (bounded_wait_ran_out(s->dbc, res)) return record_pg_failure(s->diag, res, s->dbc, s->kind, parameter_count);
  std::string_view text = s->sql && !s->sql->statements.empty() ? std::string_view(s->sql->statements[0]) : "";
  record_failure(s->diag, res, s->dbc->pg, foreign_key_statement(s->dbc, res, s->kind, text), parameter_count);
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
      // A literal or quoted name leaves just its quote character as a word. It keeps its place in
      // the sequence but cannot be taken for a keyword, so a column named "UPDATE" does not match.
      words.emplace_back(1, c);
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::string w;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
        w += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++])));
      words.push_back(std::move(w));
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else {
      // Any other character, digits and punctuation included, is a word of its own: "$1" gives "$"
      // and "1".
      words.emplace_back(1, c);
      ++i;
    }
  }
  return words;
}

}  // namespace

StatementKind classify_statement(std::string_view text) {
  // Four words suffice: the longest prefix looked at is CREATE OR REPLACE followed by the object.
  std::vector<std::string> w = leading_words(text, 4);
  // Past the last word this gives an empty view, so the tests below need no bounds checks and an
  // empty text ends as Other.
  auto at = [&](size_t k) -> std::string_view { return k < w.size() ? std::string_view(w[k]) : ""; };
  std::string_view first = at(0);
  if (first == "SELECT" || first == "WITH" || first == "(" || first == "TABLE") return StatementKind::Select;
  if (first == "VALUES") return StatementKind::Values;
  if (first == "INSERT") return StatementKind::Insert;
  if (first == "UPDATE") return StatementKind::Update;
  if (first == "DELETE") return StatementKind::Delete;
  if (first == "CALL") return StatementKind::Call;
  if (first == "COMMIT") return StatementKind::Commit;
  // ROLLBACK TO returns to a savepoint and leaves the transaction open, so it must not pass for
  // the end of one.
  if (first == "ROLLBACK") return at(1) == "TO" ? StatementKind::Other : StatementKind::Rollback;
  if (first == "LOCK") return StatementKind::Lock;
  if (first == "GRANT") return StatementKind::Grant;
  if (first == "REVOKE") return StatementKind::Revoke;
  if (first == "ALTER") return StatementKind::Alter;
  if (first == "SET") return StatementKind::Set;
  // Steps over the optional words to the object's kind: CREATE OR REPLACE VIEW reads word 3,
  // CREATE UNIQUE INDEX word 2.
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

// The two words must be neighbours once comments are dropped; the same words inside a literal do
// not count, since leading_words reduces it to its quote.
bool has_for_update(std::string_view text) {
  std::vector<std::string> w = leading_words(text, 100000);
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == "FOR" && w[i + 1] == "UPDATE") return true;
  return false;
}

}  // namespace gvbcli
