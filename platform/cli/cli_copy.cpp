// A parameter array of an INSERT of markers alone, sent as one COPY of its rows: the server reads
// the rows straight into the table, with no statement executed per row. The rows go in COPY's
// binary form where every value has one here (numbers, texts, byte strings, the spatial types'
// stored bytes), else in its text form; with SQL_ATTR_COPY_ASYNC they go on a thread of their
// own while the caller goes on.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "cli/cli_internal.h"

namespace gvbcli {

// The spatial types' binary form is their stored bytes, as their text form is those bytes in
// hex: a bound byte string goes as it is.
bool is_spatial_type(const Dbc* dbc, Oid type) {
  const auto known = dbc->type_names.find(type);
  return known != dbc->type_names.end() && known->second.compare(0, 10, "db2gse.st_") == 0;
}

std::vector<char> stored_form_params(Stmt* s) {
  const size_t n = std::min(s->param_types.size(), s->params.size());
  std::vector<char> stored(n);
  std::vector<ColumnDesc> types;
  for (size_t i = 0; i < n; ++i)
    if (s->params[i].c_type == SQL_C_BINARY && s->param_types[i] != kByteaOid) types.emplace_back().type = s->param_types[i];
  if (types.empty()) return stored;
  s->dbc->learn_type_names(types);
  for (size_t i = 0; i < n; ++i)
    stored[i] = s->params[i].c_type == SQL_C_BINARY && is_spatial_type(s->dbc, s->param_types[i]);
  return stored;
}

bool stored_form_param(Stmt* s, size_t i, SQLULEN row, ParamValue& value) {
  Cell cell;
  if (!param_cell(s->params[i], s->param_bind_type, row, cell, s->diag)) return false;
  value.null = cell.kind == Cell::Null;
  value.binary = !value.null;
  value.data.assign(cell.s);
  return true;
}

namespace {

bool is_text_type(Oid type) { return type == kTextOid || type == kVarcharOid || type == kBpcharOid || type == kNameOid; }

// Position of `word` in `text` as a whole word, case apart, from `from` on; npos when absent.
size_t find_word(std::string_view text, std::string_view word, size_t from = 0) {
  for (size_t at = from; at + word.size() <= text.size(); ++at) {
    bool same = true;
    for (size_t k = 0; same && k < word.size(); ++k)
      same = std::toupper(static_cast<unsigned char>(text[at + k])) == word[k];
    const bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    const bool ends = at + word.size() == text.size() || !std::isalnum(static_cast<unsigned char>(text[at + word.size()]));
    if (same && starts && ends) return at;
  }
  return std::string_view::npos;
}

// "COPY <table> (<columns>) FROM STDIN" of "INSERT INTO <table> (<columns>) VALUES ($1, ..., $n)"
// with n the statement's parameters; empty for any other statement.
std::string copy_text_of(std::string_view insert, size_t parameters) {
  size_t at = insert.find_first_not_of(" \n\t");
  if (at == std::string_view::npos || find_word(insert, "INSERT", at) != at) return {};
  at = insert.find_first_not_of(" \n\t", at + 6);
  if (at == std::string_view::npos || find_word(insert, "INTO", at) != at) return {};
  const size_t values = find_word(insert, "VALUES", at + 4);
  if (values == std::string_view::npos) return {};
  std::string target(insert.substr(at + 4, values - at - 4));
  while (!target.empty() && std::isspace(static_cast<unsigned char>(target.back()))) target.pop_back();
  if (target.empty() || target.back() != ')' || target.find('(') == std::string::npos) return {};
  std::string list;
  for (char c : insert.substr(values + 6))
    if (!std::isspace(static_cast<unsigned char>(c))) list += c;
  std::string expected = "(";
  for (size_t i = 1; i <= parameters; ++i) expected += (i > 1 ? ",$" : "$") + std::to_string(i);
  if (parameters == 0 || list != expected + ")") return {};
  return "COPY" + target + " FROM STDIN";
}

// Appends a text value in COPY's text form: backslash, tab, newline and carriage return escaped.
void append_escaped(std::string& out, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  for (size_t at = 0; at < text.size();) {
    const size_t special = text.find_first_of("\\\t\n\r", at);
    out.append(text.substr(at, special - at));
    if (special == std::string_view::npos) break;
    const char c = text[special];
    out += '\\';
    out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c;
    at = special + 1;
  }
}

// Appends bytes as the text form of a binary value: \x and two hex digits a byte (the
// backslash escaped for COPY).
void append_hex(std::string& out, std::string_view bytes) {
  out += "\\\\x";
  append_hex_digits(out, bytes, false);
}

// Appends row `row` of parameter `i` as a COPY field: the same value the parameter would have
// had as a bound value of the INSERT.
bool append_field(Stmt* s, size_t i, SQLULEN row, std::string& out) {
  const Binding& b = s->params[i];
  Cell cell;
  if (!param_cell(b, s->param_bind_type, row, cell, s->diag)) return false;
  char number[64];
  switch (cell.kind) {
    case Cell::Null: out += "\\N"; return true;
    case Cell::Int: out.append(number, std::to_chars(number, number + sizeof number, cell.i).ptr); return true;
    case Cell::Real: out.append(number, std::to_chars(number, number + sizeof number, cell.d).ptr); return true;
    case Cell::Text:
      if (is_text_type(s->param_types[i])) {
        append_escaped(out, cell.s);
        return true;
      }
      break;
    case Cell::Bytes:
      if (!is_text_type(s->param_types[i])) {
        append_hex(out, cell.s);
        return true;
      }
      break;
    default: break;
  }
  ParamValue value;
  if (!encode_param(b, s->param_bind_type, row, s->param_types[i], value, s->diag)) return false;
  append_escaped(out, value.data);
  return true;
}

// COPY's binary form: the header, then per row the field count and each field's length (-1 for
// NULL) and bytes, then -1.
constexpr std::string_view kBinaryHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};

void append_word(std::string& out, uint32_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xff);
}

enum class Field { Appended, TextOnly, Failed };

// Appends row `row` of parameter `i` as a field of COPY's binary form: the value the parameter
// would have had as a bound value of the INSERT; TextOnly when it has no binary form here.
Field append_binary_field(Stmt* s, size_t i, SQLULEN row, bool spatial, ParamValue& value, std::string& out) {
  const Binding& b = s->params[i];
  if (spatial) {
    Cell cell;
    if (!param_cell(b, s->param_bind_type, row, cell, s->diag)) return Field::Failed;
    if (cell.kind != Cell::Null && cell.kind != Cell::Bytes) return Field::TextOnly;
    value.null = cell.kind == Cell::Null;
    value.data.assign(cell.s);
  } else {
    if (!encode_param(b, s->param_bind_type, row, s->param_types[i], value, s->diag)) return Field::Failed;
    if (!value.null && !value.binary && !is_text_type(s->param_types[i])) return Field::TextOnly;
  }
  if (value.null) {
    append_word(out, 0xffffffffu, 4);
  } else {
    append_word(out, static_cast<uint32_t>(value.data.size()), 4);
    out += value.data;
  }
  return Field::Appended;
}

// Per parameter: whether it is of a spatial type (the type names learned on the caller's side,
// so that a sender thread only reads the flags).
std::vector<char> spatial_params(Stmt* s) {
  const size_t n = s->param_types.size();
  std::vector<ColumnDesc> types(n);
  for (size_t i = 0; i < n; ++i) types[i].type = s->param_types[i];
  s->dbc->learn_type_names(types);
  std::vector<char> spatial(n);
  for (size_t i = 0; i < n; ++i) spatial[i] = is_spatial_type(s->dbc, s->param_types[i]);
  return spatial;
}

// Rows `first` to `end` in COPY's binary form (cheaper for the server to read: no text to
// parse, shapes without hex), appended to `data`; TextOnly or Failed at the first value that
// has no binary form here or cannot be read.
Field append_binary_rows(Stmt* s, const std::vector<char>& spatial, SQLULEN first, SQLULEN end, ParamValue& value,
                         std::string& data) {
  for (SQLULEN r = first; r < end; ++r) {
    append_word(data, static_cast<uint32_t>(spatial.size()), 2);
    for (size_t i = 0; i < spatial.size(); ++i)
      if (const Field f = append_binary_field(s, i, r, spatial[i], value, data); f != Field::Appended) return f;
  }
  return Field::Appended;
}

void drain(PGconn* pg, PgResult& last) {
  while (PGresult* r = PQgetResult(pg)) last = hold(r);
}

}  // namespace

// A COPY begun: its rows, how it stands to the transaction, and what failed.
struct CopyInFlight {
  Stmt* stmt = nullptr;
  SQLULEN rows = 0;
  size_t parameters = 0;
  bool savepoint = false, began = false, ends_query_tx = false;
  std::string data;
  // The binary form's rows still to be made (from `encoded` on) on the sender thread, which
  // makes them while it sends; the rows' parameters stay bound and unchanged until it ends.
  std::vector<char> spatial;
  SQLULEN encoded = 0;
  PgResult started, failed;
  std::thread sender;  // an asynchronous COPY's rows go on it
  long lock_timeout = -1;  // the lock_timeout set ahead of it (Dbc::lock_timeout_change), else -1
  Dbc::RoundTripStart sent_at;
};

namespace {

// Sends the rows and reads the COPY's end: on the sender thread for an asynchronous COPY, the
// connection its own until the thread is joined.
// A row that cannot be made on the sender thread ends the COPY as failed: its rows then go one
// by one, where that row answers its own failure.
void send_rows(PGconn* pg, CopyInFlight& c) {
  constexpr size_t kPiece = 1 << 20, kMade = 1 << 16;  // the server starts on the first rows early
  bool sent = true;
  const char* refused = nullptr;
  ParamValue value;
  while (sent) {
    for (size_t at = 0; sent && at < c.data.size(); at += kPiece)
      sent = PQputCopyData(pg, c.data.data() + at, static_cast<int>(std::min(kPiece, c.data.size() - at))) == 1;
    c.data.clear();
    if (c.encoded >= c.rows) break;
    for (; c.encoded < c.rows && c.data.size() < kMade; ++c.encoded)
      if (append_binary_rows(c.stmt, c.spatial, c.encoded, c.encoded + 1, value, c.data) != Field::Appended) {
        refused = "a row has no binary form";
        break;
      }
    if (refused) break;
    if (c.encoded == c.rows) append_word(c.data, 0xffffu, 2);
  }
  const bool whole = sent && !refused;
  sent = PQputCopyEnd(pg, whole ? nullptr : refused ? refused : "the rows could not be sent") == 1 && whole;
  PgResult ended;
  drain(pg, ended);
  if (!sent || failed_status(ended)) c.failed = ended ? ended : c.started;
}

// The COPY's end on the caller's side: the savepoint released, or the COPY undone; the
// connection back in pipeline mode; the rows counted.
SQLRETURN finish(Dbc* dbc, CopyInFlight& c) {
  PGconn* pg = dbc->pg;
  Stmt* s = c.stmt;
  PgResult failed = c.failed;
  dbc->lock_wait_spent(c.sent_at, failed != nullptr);
  if (!failed && c.savepoint) {
    round_trips.fetch_add(1, std::memory_order_relaxed);
    PgResult released = hold(PQexecPrepared(pg, "gvb_rel", 0, nullptr, nullptr, nullptr, 0));
    if (failed_status(released)) failed = released;
  }
  const bool entered = PQenterPipelineMode(pg) == 1;
  if (failed) {
    // Undone whole: a deadlock or lock time-out takes the unit of work with it, as any
    // statement's does; any other failure the COPY alone.
    if (undoes_transaction(dbc, failed.get()) && (c.savepoint || c.began)) {
      dbc->unit_undone(failed.get());
    } else if (c.savepoint && !simple_round_trip(pg, {"gvb_rb", "gvb_rel"})) {
      simple_round_trip(pg, {"gvb_rollback"});
      dbc->tx_lost = true;
    } else if (c.began) {
      simple_round_trip(pg, {"gvb_rollback"});
    }
    dbc->sync_tx_state();
    dbc->lock_timeout_changed(c.lock_timeout, false);
    record_statement_failure(s, failed.get(), static_cast<int>(c.parameters));
    s->row_count = 0;
    s->diag.rows = 0;
    if (c.ends_query_tx) {
      Diagnostics ignored;
      dbc->end_transaction(true, ignored);
    }
    return SQL_ERROR;
  }
  dbc->sync_tx_state();
  dbc->lock_timeout_changed(c.lock_timeout, entered);
  if (!entered) {
    record_pg_failure(s->diag, nullptr, dbc, StatementKind::Insert);
    return SQL_ERROR;
  }
  dbc->tx_changes = dbc->tx_changes || dbc->in_tx;
  s->row_count = static_cast<SQLLEN>(c.rows);
  s->diag.rows = static_cast<SQLLEN>(c.rows);
  if (c.ends_query_tx) return dbc->end_transaction(true, s->diag);
  return SQL_SUCCESS;
}

}  // namespace

void Dbc::finish_copy() {
  if (!copy) return;
  const std::shared_ptr<CopyInFlight> c = std::move(copy);
  copy.reset();
  c->sender.join();
  c->stmt->copy_outcome = finish(this, *c);
  c->stmt->copy_diag = c->stmt->diag;
  c->stmt->copy_phase = 2;
}

SQLRETURN execute_as_copy(Stmt* s, SQLULEN rows) {
  const size_t n = s->param_types.size();
  if (!s->sql || s->sql->statements.size() != 1 || s->params.size() < n) return SQL_NO_DATA;
  const std::string copy = copy_text_of(s->sql->statements[0], n);
  if (copy.empty()) return SQL_NO_DATA;
  for (size_t i = 0; i < n; ++i)
    if (!s->params[i].bound) return SQL_NO_DATA;
  auto c = std::make_shared<CopyInFlight>();
  c->stmt = s;
  c->rows = rows;
  c->parameters = n;
  std::string& data = c->data;
  // The rows here; where the caller holds its arrays until the outcome, they are made on the
  // sender thread while it sends, in the form that each column's first value other than NULL
  // takes here (a column's values, of one bound type, all take one form).
  c->spatial = spatial_params(s);
  ParamValue value;
  data.assign(kBinaryHeader);
  const bool made_later = s->copy_async && s->copy_arrays_held;
  Field binary = Field::Appended;
  if (made_later) {
    std::string probe;
    for (size_t i = 0; i < n && binary == Field::Appended; ++i)
      for (SQLULEN r = 0; r < rows; ++r) {
        probe.clear();
        binary = append_binary_field(s, i, r, c->spatial[i], value, probe);
        if (binary != Field::Appended || !value.null) break;
      }
    c->encoded = 0;
  } else {
    data.reserve(rows * 32 * n);
    binary = append_binary_rows(s, c->spatial, 0, rows, value, data);
    c->encoded = rows;
  }
  if (binary == Field::Failed) return SQL_ERROR;
  if (binary == Field::Appended && c->encoded == rows) append_word(data, 0xffffu, 2);
  if (binary == Field::TextOnly) {
    data.clear();
    c->encoded = rows;
  }
  for (SQLULEN r = 0; binary == Field::TextOnly && r < rows; ++r) {
    for (size_t i = 0; i < n; ++i) {
      if (i) data += '\t';
      if (!append_field(s, i, r, data)) return SQL_ERROR;
    }
    data += '\n';
  }
  const std::string command = binary == Field::Appended ? copy + " (FORMAT binary)" : copy;

  Dbc* dbc = s->dbc;
  PGconn* pg = dbc->pg;
  c->ends_query_tx = dbc->autocommit && dbc->query_tx;
  dbc->settle();
  dbc->sync_tx_state();
  // COPY does not run in pipeline mode: the connection leaves it for the COPY's exchange.
  if (!PQexitPipelineMode(pg)) {
    record_pg_failure(s->diag, nullptr, dbc, StatementKind::Insert);
    return SQL_ERROR;
  }
  c->savepoint = dbc->in_tx;
  c->began = !dbc->in_tx && (!dbc->autocommit || dbc->read_only);  // a read-only one refuses the COPY
  // The transaction or savepoint, the bound left to the COPY's lock waits, and the COPY in one
  // round trip: a failed first step leaves the COPY unrun.
  const std::string change = dbc->lock_timeout_change(&c->lock_timeout);
  const std::string text = (c->began ? (dbc->read_only ? "BEGIN READ ONLY; " : "BEGIN; ") : "") +
                           (change.empty() ? "" : change + "; ") + (c->savepoint ? "SAVEPOINT gvb_sp; " : "") + command;
  const int steps = (c->began || c->savepoint ? 1 : 0) + (change.empty() ? 0 : 1);
  round_trips.fetch_add(1, std::memory_order_relaxed);
  c->sent_at = dbc->round_trip_starts();
  if (!PQsendQuery(pg, text.c_str())) {
    c->failed = hold(PQmakeEmptyPGresult(pg, PGRES_FATAL_ERROR));
  } else {
    for (int step = 0; step < steps && !c->failed; ++step) {
      PgResult result = hold(PQgetResult(pg));
      if (failed_status(result)) {
        c->failed = result;
        drain(pg, result);
      }
    }
  }
  if (!c->failed) {
    c->started = hold(PQgetResult(pg));
    if (PQresultStatus(c->started.get()) == PGRES_COPY_IN) {
      if (s->copy_async) {
        CopyInFlight& sending = *c;
        try {
          c->sender = std::thread([pg, &sending] { send_rows(pg, sending); });
        } catch (const std::system_error&) {  // no thread: the rows go now
          send_rows(pg, *c);
          return finish(dbc, *c);
        }
        dbc->copy = std::move(c);
        s->copy_phase = 1;
        s->copy_rows = rows;
        return SQL_STILL_EXECUTING;
      }
      send_rows(pg, *c);
    } else {
      PgResult ended = c->started;
      drain(pg, ended);
      c->failed = failed_status(c->started) ? c->started : ended;
      if (!c->failed) c->failed = c->started;  // not a COPY at all
    }
  }
  return finish(dbc, *c);
}

}  // namespace gvbcli
