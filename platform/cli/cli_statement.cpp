// Statement handles: prepare, execute, parameters, results and fetches.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_internal.h"

using namespace gvbcli;

namespace {

constexpr int kMaxRowsetFetch = 8192;

SQLRETURN layer_error(Diagnostics& diag, const char* state, const char* message) {
  diag.add(state, kLayerNative, message);
  return SQL_ERROR;
}

// Takes the statement's connection lock and clears its diagnostics for the call.
struct StmtCall {
  Stmt* stmt;
  std::unique_lock<std::recursive_mutex> lock;
  explicit StmtCall(SQLHSTMT h) : stmt(as_stmt(h)) {
    if (stmt) {
      lock = std::unique_lock(stmt->dbc->mu);
      stmt->diag.records.clear();
    }
  }
};

std::string upper_if_folded(std::string name) {
  // An all-lower-case name came from an unquoted identifier: DB2 folds those to upper case.
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); })) return name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name;
}

// The statement's columns from a result's description; its rows come in binary form where
// every column has one the layer reads, unless they are read as text.
void set_columns_from(Stmt* s, const PGresult* res, bool rows_as_text = false) {
  s->columns.clear();
  s->catalog_read = false;
  int n = PQnfields(res);
  for (int i = 0; i < n; ++i) {
    ColumnDesc c;
    c.name = PQfname(res, i);
    c.type = PQftype(res, i);
    c.typmod = PQfmod(res, i);
    c.table = PQftable(res, i);
    c.table_column = PQftablecol(res, i);
    if (c.name == "?column?") c.name = std::to_string(i + 1);  // DB2 names an unnamed column by its place
    else c.name = upper_if_folded(c.name);
    describe_pg_type(c);
    s->columns.push_back(std::move(c));
  }
  s->binary_rows = !rows_as_text && rows_decode_binary(s->dbc, s->columns);
}

// Whether a result has the columns the statement was described with.
bool same_columns(const Stmt* s, const PGresult* res) {
  if (PQnfields(res) != static_cast<int>(s->columns.size())) return false;
  for (int i = 0; i < PQnfields(res); ++i)
    if (PQftype(res, i) != s->columns[i].type || PQfmod(res, i) != s->columns[i].typmod) return false;
  return true;
}

// Statements whose server statement can be checked by planning it again (EXPLAIN EXECUTE).
bool checked_by_plan(StatementKind kind) {
  return kind == StatementKind::Select || kind == StatementKind::Values || kind == StatementKind::Insert ||
         kind == StatementKind::Update || kind == StatementKind::Delete;
}

void deallocate_kept(Dbc* dbc, const KeptStatement& k) {
  dbc->cleanup.push_back("DEALLOCATE " + k.server_name);
  if (k.open_prepared) dbc->cleanup.push_back("DEALLOCATE " + k.server_name + "_o");
}

// The handle gives up its server statements. With `keep`, a prepared one-statement text stays
// prepared on the server for the next handle that prepares the same text; its cursor
// declaration names the handle's cursor and goes.
void forget_server_statements(Stmt* s, bool keep = true) {
  Dbc* dbc = s->dbc;
  if (s->declare_prepared) dbc->cleanup.push_back("DEALLOCATE " + s->server_name + "_c");
  if (keep && s->server_prepared && s->prepared && s->sql && s->sql->statements.size() == 1 &&
      checked_by_plan(s->kind)) {
    auto k = std::make_shared<KeptStatement>();
    static_cast<ServerStatement&>(*k) = *s;
    k->last_used = ++dbc->kept_clock;
    std::shared_ptr<KeptStatement>& slot = dbc->kept_statements[s->sql->statements[0]];
    if (slot) deallocate_kept(dbc, *slot);
    slot = std::move(k);
    if (dbc->kept_statements.size() > Dbc::kKeptStatements) {
      auto oldest = dbc->kept_statements.begin();
      for (auto i = dbc->kept_statements.begin(); i != dbc->kept_statements.end(); ++i)
        if (i->second->last_used < oldest->second->last_used) oldest = i;
      deallocate_kept(dbc, *oldest->second);
      dbc->kept_statements.erase(oldest);
    }
  } else {
    if (s->server_prepared) dbc->cleanup.push_back("DEALLOCATE " + s->server_name);
    if (s->open_prepared) dbc->cleanup.push_back("DEALLOCATE " + s->server_name + "_o");
  }
  s->server_prepared = false;
  s->declare_prepared = false;
  s->open_prepared = false;
}

// The catalogue reads that describe a statement's columns beyond what the server's
// description says: their tables' oids first, then the oids of types without a name of ours.
// Until they are read, a table column's nullability is unknown.
struct CatalogReads {
  std::vector<std::string> values;
  size_t tables = 0;
};

CatalogReads catalog_reads(Stmt* s) {
  std::set<Oid> tables, types;
  for (const ColumnDesc& c : s->columns) {
    if (c.table) tables.insert(c.table);
    if (!decodes_binary(c.type)) types.insert(c.type);
  }
  for (ColumnDesc& c : s->columns) c.nullable = c.table ? SQL_NULLABLE_UNKNOWN : SQL_NULLABLE;
  CatalogReads reads;
  for (Oid oid : tables) reads.values.push_back(std::to_string(oid));
  for (Oid oid : types) reads.values.push_back(std::to_string(oid));
  reads.tables = tables.size();
  return reads;
}

void queue_catalog_reads(Pipeline& p, const CatalogReads& reads) {
  for (size_t i = 0; i < reads.values.size(); ++i) {
    const char* value = reads.values[i].c_str();
    p.execute(i < reads.tables ? kColumnCatalogStatement : kTypeCatalogStatement, 1, &value, nullptr, nullptr, 0);
  }
}

// A table's column facts: rows of (table, column number, not null, table name, schema name).
void apply_table_facts(Stmt* s, const PGresult* attrs) {
  for (int r = 0; r < PQntuples(attrs); ++r) {
    Oid table = static_cast<Oid>(std::stoul(PQgetvalue(attrs, r, 0)));
    int num = std::atoi(PQgetvalue(attrs, r, 1));
    for (ColumnDesc& c : s->columns)
      if (c.table == table && c.table_column == num) {
        c.nullable = PQgetvalue(attrs, r, 2)[0] == 't' ? SQL_NO_NULLS : SQL_NULLABLE;
        c.table_name = upper_if_folded(PQgetvalue(attrs, r, 3));
        c.schema_name = upper_if_folded(PQgetvalue(attrs, r, 4));
      }
  }
}

// A type's schema and name: rows of (type, schema, name).
void apply_type_names(Stmt* s, const PGresult* tps) {
  for (int r = 0; r < PQntuples(tps); ++r) {
    Oid type = static_cast<Oid>(std::stoul(PQgetvalue(tps, r, 0)));
    std::string name = upper_if_folded(PQgetvalue(tps, r, 1)) + "." + upper_if_folded(PQgetvalue(tps, r, 2));
    for (ColumnDesc& c : s->columns)
      if (c.type == type) {
        c.udt_name = name;
        describe_user_type(c);
      }
  }
}

// Applies the results of queue_catalog_reads, found from `first` on.
void apply_catalog_reads(Stmt* s, const CatalogReads& reads, const std::vector<PgResult>& results, size_t first) {
  for (size_t i = 0; i < reads.values.size(); ++i)
    (i < reads.tables ? apply_table_facts : apply_type_names)(s, results[first + i].get());
}

// Whether a failure may be the server refusing a prepared query whose result columns changed
// ("cached plan must not change result type"). Told by its state alone, whatever the server's
// message language: any other refusal of that state comes back the same after one more try.
bool plan_changed_result(const PGresult* failed) {
  const char* state = failed ? PQresultErrorField(failed, PG_DIAG_SQLSTATE) : nullptr;
  return state && std::strcmp(state, "0A000") == 0;
}

// Plans a server statement with empty parameters without running it: the server checks the
// privileges it needs, and that its tables still give the columns it was described with.
std::string explain_text(const std::string& server_name, int parameter_count) {
  std::string nulls;
  for (int i = 0; i < parameter_count; ++i) nulls += i ? ", NULL" : "(NULL";
  if (!nulls.empty()) nulls += ")";
  return "EXPLAIN EXECUTE " + server_name + nulls;
}

// A kept statement's result columns as the server's check gives them now: rows of (place,
// table, column number, not null, table name, schema name), one a column, read for the tables
// the statement reads now. With `facts`, the nullability and names too, as a fresh prepare's
// catalogue read gives them.
void apply_column_facts(Stmt* s, const PGresult* rows, bool facts) {
  for (int r = 0; r < PQntuples(rows); ++r) {
    const int place = std::atoi(PQgetvalue(rows, r, 0));
    if (place < 1 || place > static_cast<int>(s->columns.size())) continue;
    ColumnDesc& c = s->columns[static_cast<size_t>(place - 1)];
    c.table = static_cast<Oid>(std::stoul(PQgetvalue(rows, r, 1)));
    c.table_column = std::atoi(PQgetvalue(rows, r, 2));
    if (!facts) continue;
    c.nullable = !c.table ? SQL_NULLABLE
                 : PQgetisnull(rows, r, 3) ? SQL_NULLABLE_UNKNOWN
                 : PQgetvalue(rows, r, 3)[0] == 't' ? SQL_NO_NULLS
                                                    : SQL_NULLABLE;
    c.table_name = c.table && !PQgetisnull(rows, r, 4) ? upper_if_folded(PQgetvalue(rows, r, 4)) : std::string();
    c.schema_name = c.table && !PQgetisnull(rows, r, 5) ? upper_if_folded(PQgetvalue(rows, r, 5)) : std::string();
  }
}

// A kept statement's result columns' tables as the server describes the statement now: whether
// they are still the ones it was described with.
bool take_column_origins(Stmt* s, const PGresult* described) {
  bool same = PQnfields(described) == static_cast<int>(s->columns.size());
  for (int i = 0; i < PQnfields(described) && i < static_cast<int>(s->columns.size()); ++i) {
    ColumnDesc& c = s->columns[static_cast<size_t>(i)];
    const Oid table = PQftable(described, i);
    const int column = PQftablecol(described, i);
    same = same && table == c.table && column == c.table_column;
    c.table = table;
    c.table_column = column;
  }
  return same;
}

// Takes over the server statement kept for the handle's text, if there is one and it still
// holds: one round trip plans it again (a table gone, no longer readable or giving other
// columns refuses it) and reads again, for the tables the statement reads now (another table
// of the same name after a drop, or of another schema after a change of the search path), the
// catalogue facts of its columns that the handle had read. A statement that no longer holds
// goes, and the text is prepared anew.
bool take_kept_statement(Stmt* s) {
  Dbc* dbc = s->dbc;
  if (dbc->copy || dbc->kept_statements.empty()) return false;
  auto found = dbc->kept_statements.find(s->sql->statements[0]);
  if (found == dbc->kept_statements.end()) return false;
  const std::shared_ptr<KeptStatement> k = std::move(found->second);
  dbc->kept_statements.erase(found);
  static_cast<ServerStatement&>(*s) = std::move(*k);
  s->server_prepared = true;
  const bool read_again = s->catalog_read;
  const CatalogReads reads = read_again ? catalog_reads(s) : CatalogReads{};
  // With the server side, one call checks the statement and gives its columns' tables and their
  // facts as they are now; else it is planned again (EXPLAIN EXECUTE) and described, beside the
  // catalogue reads of the tables it had, which hold only while its columns' tables are those.
  const bool by_check = dbc->statement_check;
  const bool check_now = by_check && !dbc->statement_check_prepared;
  auto [ok, results, failed, failed_at, began] = dbc->run(TxUse::Within, [&](Pipeline& p) {
    if (!by_check) {
      p.query(explain_text(s->server_name, s->sql->parameter_count));
      p.describe(s->server_name);
      queue_catalog_reads(p, reads);
      return;
    }
    if (check_now) {
      static const Oid kTypes[1] = {kTextOid};
      p.prepare(kStatementCheckStatement, kStatementCheckSql, 1, kTypes);
    }
    const char* values[1] = {s->server_name.c_str()};
    p.execute(kStatementCheckStatement, 1, values, nullptr, nullptr, 0);
    CatalogReads types = reads;
    types.values.erase(types.values.begin(), types.values.begin() + static_cast<long>(reads.tables));
    types.tables = 0;
    queue_catalog_reads(p, types);
  });
  if (check_now && (ok || failed_at > 0)) dbc->statement_check_prepared = true;
  if (!ok) {
    forget_server_statements(s, false);
    static_cast<ServerStatement&>(*s) = ServerStatement{};
    return false;
  }
  if (by_check) {
    const size_t first = check_now ? 1 : 0;
    apply_column_facts(s, results[first].get(), read_again);
    for (size_t i = reads.tables; i < reads.values.size(); ++i)
      apply_type_names(s, results[first + 1 + (i - reads.tables)].get());
  } else if (take_column_origins(s, results[1].get())) {
    if (read_again) apply_catalog_reads(s, reads, results, 2);
  } else {
    s->catalog_read = false;  // read when asked, for its tables now, as after a fresh prepare
  }
  s->is_query = !s->columns.empty() && !s->is_call &&
                (s->kind == StatementKind::Select || s->kind == StatementKind::Values);
  s->prepared = true;
  return true;
}

// Prepares and describes the statement's one text on the server.
SQLRETURN prepare_on_server(Stmt* s) {
  const RewrittenSql& sql = *s->sql;
  // The server checks privileges only when a statement runs; planning it once with empty
  // parameters shows at prepare, as DB2 does, a table that the user may not read or change.
  bool check_privileges = s->kind == StatementKind::Select || s->kind == StatementKind::Values ||
                          s->kind == StatementKind::Insert || s->kind == StatementKind::Update ||
                          s->kind == StatementKind::Delete;
  auto [ok, results, failed, failed_at, began] = s->dbc->run(
      TxUse::Within,
      [&](Pipeline& p) {
        p.prepare(s->server_name, sql.statements[0], 0, nullptr);
        p.describe(s->server_name);
        if (check_privileges) p.query(explain_text(s->server_name, sql.parameter_count));
      });
  if (!ok && failed_at == 2) {
    const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
    ok = !state || std::strcmp(state, "42501") != 0;  // other failures wait for the execution
  }
  s->server_prepared = ok || failed_at > 0;  // the server holds it once its prepare went through
  if (!ok) {
    record_pg_failure(s->diag, failed.get(), s->dbc, s->kind);
    return SQL_ERROR;
  }
  const PGresult* d = results[1].get();
  for (int i = 0; i < PQnparams(d); ++i) s->param_types.push_back(PQparamtype(d, i));
  set_columns_from(s, d);
  s->is_query = !s->columns.empty() && !s->is_call &&
                (s->kind == StatementKind::Select || s->kind == StatementKind::Values);
  s->prepared = true;
  return SQL_SUCCESS;
}

SQLRETURN prepare(Stmt* s, std::string_view text) {
  if (s->result_open) return layer_error(s->diag, "24000", "Invalid cursor state");
  forget_server_statements(s);
  s->prepared = false;
  s->columns.clear();
  s->rows_seen = s->bytes_seen = 0;
  s->param_types.clear();
  s->row_count = -1;
  s->sql = s->dbc->rewrite(text);
  const RewrittenSql& sql = *s->sql;
  s->kind = sql.kind;
  if (!sql.error.empty() || sql.statements.empty()) {
    s->diag.add("42601", -104, sql.error.empty() ? "Empty statement" : sql.error);
    s->diag.dbms_state = "42601";
    s->diag.sqlcode = -104;
    return SQL_ERROR;
  }
  s->is_call = s->kind == StatementKind::Call;
  s->for_update = has_for_update(sql.statements.back());
  if (sql.statements.size() > 1 || s->kind == StatementKind::Commit || s->kind == StatementKind::Rollback) {
    // Several statements (a trigger and its function), or a transaction end: run at execute.
    s->is_query = false;
    s->prepared = true;
    return SQL_SUCCESS;
  }
  if (checked_by_plan(s->kind) && take_kept_statement(s)) return SQL_SUCCESS;
  s->server_name = "gvb_s" + std::to_string(++s->dbc->server_statements_made);
  return prepare_on_server(s);
}

// Reports a parameter array's rows. An array runs as one unit: when a row fails, the rows
// before it are undone with it, so only the failing row is reported, and no row as done.
void report_param_rows(Stmt* s, SQLULEN total, SQLULEN processed, long failed_row = -1) {
  if (s->params_processed) *s->params_processed = processed;
  if (s->param_status)
    for (SQLULEN r = 0; r < total; ++r)
      s->param_status[r] = failed_row < 0 ? (r < processed ? SQL_PARAM_SUCCESS : SQL_PARAM_UNUSED)
                           : static_cast<long>(r) == failed_row ? SQL_PARAM_ERROR
                                                                 : SQL_PARAM_UNUSED;
}

// The parameter values of one parameter set, in wire form.
struct ParamRow {
  std::vector<ParamValue> values;
  std::vector<const char*> pointers;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// Builds the wire values of every parameter set; on a value the layer refuses, says which
// set failed (nothing has been sent then).
bool build_param_rows(Stmt* s, SQLULEN rows, std::vector<ParamRow>& out) {
  size_t n = s->param_types.size();
  if (s->server_prepared && s->params.size() < n) {
    for (size_t i = 0; i < n; ++i)
      if (i >= s->params.size() || !s->params[i].bound) {
        s->diag.add("07002", kLayerNative, "COUNT field incorrect: parameter " + std::to_string(i + 1) + " not bound");
        report_param_rows(s, rows, 0);
        return false;
      }
  }
  if (!s->server_prepared) n = 0;
  const std::vector<char> stored_form = n ? stored_form_params(s) : std::vector<char>();
  out.resize(rows);
  for (SQLULEN r = 0; r < rows; ++r) {
    ParamRow& row = out[r];
    row.values.resize(n);
    row.pointers.resize(n);
    row.lengths.resize(n);
    row.formats.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (!s->params[i].bound) {
        s->diag.add("07002", kLayerNative, "COUNT field incorrect");
        report_param_rows(s, rows, 0);
        return false;
      }
      ParamValue& v = row.values[i];
      const bool encoded = i < stored_form.size() && stored_form[i]
                               ? stored_form_param(s, i, r, v)
                               : encode_param(s->params[i], s->param_bind_type, r, s->param_types[i], v, s->diag);
      if (!encoded) {
        report_param_rows(s, rows, r + 1, static_cast<long>(r));
        return false;
      }
      row.pointers[i] = v.null ? nullptr : v.data.data();
      row.lengths[i] = static_cast<int>(v.data.size());
      row.formats[i] = v.binary ? 1 : 0;
    }
  }
  return true;
}

bool is_no_row_change(const char* tag) {
  return std::strncmp(tag, "UPDATE", 6) == 0 || std::strncmp(tag, "DELETE", 6) == 0 ||
         std::strncmp(tag, "INSERT", 6) == 0 || std::strncmp(tag, "MERGE", 5) == 0;
}

// Copies the values of a CALL's result row into the output parameters.
SQLRETURN store_out_params(Stmt* s, const PGresult* res) {
  if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1) return SQL_SUCCESS;
  SQLRETURN rc = SQL_SUCCESS;
  int field = 0;
  std::string scratch;
  for (Binding& b : s->params) {
    if (!b.bound || (b.io != SQL_PARAM_OUTPUT && b.io != SQL_PARAM_INPUT_OUTPUT)) continue;
    if (field >= PQnfields(res)) break;
    ColumnDesc d;
    d.type = PQftype(res, field);
    d.typmod = PQfmod(res, field);
    describe_pg_type(d);
    Cell cell = read_cell(res, 0, field, d.type, false, scratch);
    SQLRETURN r = store_cell(cell, b.c_type, b.sql_type ? b.sql_type : d.sql_type, b.value, b.buffer_length,
                             b.indicator, nullptr, s->diag);
    if (r == SQL_ERROR) return r;
    if (r == SQL_SUCCESS_WITH_INFO) rc = r;
    ++field;
  }
  return rc;
}

SQLRETURN execute(Stmt* s) {
  Dbc* dbc = s->dbc;
  const SQL_AFTER_SEND after_send = std::exchange(s->after_send, SQL_AFTER_SEND{});  // this execution's alone
  if (s->copy_phase != 0) {  // the asynchronous COPY's outcome, waited for
    if (s->copy_phase == 1) dbc->finish_copy();
    s->copy_phase = 0;
    s->diag = std::move(s->copy_diag);
    s->copy_diag = Diagnostics();
    report_param_rows(s, s->copy_rows, s->copy_outcome == SQL_SUCCESS ? s->copy_rows : 0);
    return s->copy_outcome;
  }
  s->diag.clear();
  if (!s->prepared) return layer_error(s->diag, "HY010", "Function sequence error: no prepared statement");
  if (s->result_open) return layer_error(s->diag, "24000", "Invalid cursor state");
  s->fetch_failed = false;
  s->fetch_failure.reset();
  if (s->kind == StatementKind::Commit || s->kind == StatementKind::Rollback)
    return dbc->end_transaction(s->kind == StatementKind::Commit, s->diag);
  SQLULEN rows = s->is_query || s->is_call ? 1 : std::max<SQLULEN>(s->paramset_size, 1);
  if (s->insert_by_copy && rows > 1 && s->server_prepared)
    if (const SQLRETURN copied = execute_as_copy(s, rows); copied != SQL_NO_DATA) {
      report_param_rows(s, rows, copied == SQL_SUCCESS ? rows : 0);
      return copied;
    }
  std::vector<ParamRow> params;
  if (!build_param_rows(s, rows, params)) {
    s->row_count = s->is_query ? -1 : 0;
    return SQL_ERROR;
  }
  const RewrittenSql& sql = *s->sql;
  // A positioned update reads a rowset at a time; other cursors read about 128 KB at once, so
  // that a small result is done in the round trip that opens it.
  int first_fetch = s->for_update ? std::min(static_cast<int>(std::max(s->row_array_size, s->rowset_size)), kMaxRowsetFetch)
                                  : s->first_fetch_rows();
  // A query's cursor opens from the statement's cached plan where the server side is there,
  // and its first rows come in the same call; a positioned update's cursor (no hold, FOR
  // UPDATE) comes from a DECLARE, and so does a query with more parameters than a function
  // call can pass on (100 arguments, 4 of them fixed). The opened cursor has the statement's
  // described columns: the server refuses the cached plan otherwise.
  constexpr size_t kMaxOpenParameters = 100 - 4;
  if (dbc->server_cursors && s->is_query) dbc->learn_type_names(s->columns);
  const std::string column_list =
      dbc->server_cursors ? rows_column_list(s->columns, dbc->type_names) : std::string();
  const bool server_open = s->is_query && !column_list.empty() && !s->for_update && s->server_prepared &&
                           s->param_types.size() <= kMaxOpenParameters;
  bool declare_now = s->is_query && !server_open && !s->declare_prepared;
  bool open_now = server_open && !s->open_prepared;
  // The opening closes the statement's last cursor itself: its pending CLOSE need not go.
  const std::string pending_close = "CLOSE " + s->cursor_name();
  const bool close_taken = server_open && std::erase(dbc->cleanup, pending_close) > 0;
  dbc->settle();
  // Autocommit: a statement that needs a commit of its own runs inside an open query
  // transaction (a positioned update needs its cursor) and ends it.
  bool ends_query_tx = dbc->autocommit && dbc->query_tx && !s->is_query;
  dbc->after_send = after_send;
  auto [ok, results, failed, failed_at, began] = dbc->run(
      s->is_query ? TxUse::Query : TxUse::Statement,
      [&](Pipeline& p) {
        if (s->is_query) {
          const ParamRow& row = params[0];
          int n = static_cast<int>(row.values.size());
          const std::string open_name = s->server_name + (server_open ? "_o" : "_c");
          if (server_open) {
            if (open_now) {
              // The cursor's name is a parameter: the opening serves whichever handle takes
              // the statement over.
              std::vector<Oid> types{kTextOid, kInt4Oid};
              types.insert(types.end(), s->param_types.begin(), s->param_types.end());
              std::string call = "SELECT * FROM gvbcli.open_rows($1, '" + s->server_name + "', true, $2";
              for (int i = 3; i <= n + 2; ++i) call += ", $" + std::to_string(i);
              p.prepare(open_name, call + ") AS t(" + column_list + ")", n + 2, types.data());
            }
            // The cursor's name and the count of first rows go ahead of the statement's own
            // parameters.
            const std::string cursor = s->cursor_name(), count = std::to_string(first_fetch);
            std::vector<const char*> values{cursor.c_str(), count.c_str()};
            std::vector<int> lengths{0, 0}, formats{0, 0};
            values.insert(values.end(), row.pointers.begin(), row.pointers.end());
            lengths.insert(lengths.end(), row.lengths.begin(), row.lengths.end());
            formats.insert(formats.end(), row.formats.begin(), row.formats.end());
            p.execute(open_name, n + 2, values.data(), lengths.data(), formats.data(), s->binary_rows ? 1 : 0);
            return;
          }
          if (declare_now) {
            p.prepare(open_name,
                      "DECLARE " + s->cursor_name() + " NO SCROLL CURSOR " + (s->for_update ? "" : "WITH HOLD ") +
                          "FOR " + sql.statements[0],
                      n, s->param_types.data());
          }
          p.execute(open_name, n, row.pointers.data(), row.lengths.data(), row.formats.data(), 0);
          p.query(s->fetch_text(first_fetch), 0, nullptr, nullptr, nullptr, nullptr, s->binary_rows ? 1 : 0);
        } else if (!s->server_prepared) {
          for (const std::string& text : sql.statements) p.query(text);
        } else {
          for (const ParamRow& row : params)
            p.execute(s->server_name, static_cast<int>(row.values.size()), row.pointers.data(), row.lengths.data(),
                      row.formats.data(), 0);
        }
      });
  dbc->after_send = SQL_AFTER_SEND{};  // not made when nothing could be sent
  if (!ok) {
    if (declare_now && failed_at > 0) s->declare_prepared = true;  // the prepare itself went through
    if (open_now && failed_at > 0) s->open_prepared = true;
    if (close_taken) dbc->cleanup.push_back(pending_close);  // in case the opening failed before it
    if (server_open && !s->replanned && failed_at >= 0 && plan_changed_result(failed.get())) {
      // The table changed under the prepared statement and the server will not give its plan
      // new columns: prepare it again and run it once more, as a DECLARE would have planned
      // anew.
      forget_server_statements(s, false);
      s->columns.clear();
      s->rows_seen = s->bytes_seen = 0;
      s->param_types.clear();
      s->catalog_read = false;
      s->server_name = "gvb_s" + std::to_string(++s->dbc->server_statements_made);
      if (prepare_on_server(s) != SQL_SUCCESS) return SQL_ERROR;
      s->replanned = true;
      SQLRETURN again = execute(s);
      s->replanned = false;
      return again;
    }
    record_statement_failure(s, failed.get(), static_cast<int>(s->param_types.size()));
    if (!s->is_query && s->server_prepared) {
      // The pipeline ran every set in order under one savepoint: the failing set is the
      // one that failed first, and the sets before it were undone with it.
      if (failed_at >= 0) report_param_rows(s, rows, static_cast<SQLULEN>(failed_at) + 1, failed_at);
      else report_param_rows(s, rows, 0);
      s->row_count = 0;
      s->diag.rows = 0;
    }
    if (ends_query_tx) {
      Diagnostics ignored;  // the failure is what the caller hears of
      dbc->end_transaction(true, ignored);
    }
    return SQL_ERROR;
  }
  if (ends_query_tx) {
    SQLRETURN commit = dbc->end_transaction(true, s->diag);
    if (commit != SQL_SUCCESS) {
      report_param_rows(s, rows, 0);
      s->row_count = 0;
      return commit;
    }
  }
  if (s->is_query) {
    if (server_open) s->open_prepared = true;
    else s->declare_prepared = true;
    s->cursor_on_server = true;
    s->cursor_uncommitted = dbc->in_tx;
    s->result_open = true;
    PgResult chunk = results.back();
    if (s->columns.empty()) {
      set_columns_from(s, chunk.get());
    } else if (!server_open && !same_columns(s, chunk.get())) {
      // The table changed since the prepare and the server planned the statement anew: its
      // rows are read by their new description, learnt afresh.
      bool was_binary = s->binary_rows;
      set_columns_from(s, chunk.get());
      s->rows_seen = s->bytes_seen = 0;
      if (was_binary != s->binary_rows) {
        // The rows came in a form the new types do not read in: open the cursor again.
        s->cursor_on_server = true;
        s->cursor_uncommitted = dbc->in_tx;
        if (began && dbc->autocommit) dbc->query_tx = true;
        s->close_result();
        return execute(s);
      }
    }
    s->server_done = PQntuples(chunk.get()) < first_fetch;
    s->note_rows(chunk.get());
    if (began && dbc->autocommit) dbc->query_tx = true;
    s->chunks.assign(1, chunk);
    s->chunk_pos = 0;
    s->row_count = -1;
    s->diag.rows = 0;
    report_param_rows(s, 1, 1);
    return SQL_SUCCESS;
  }
  // Statements other than queries: count the rows they changed.
  dbc->tx_changes = dbc->tx_changes || dbc->in_tx;
  long changed = 0;
  bool counts_rows = false;
  PgResult tuples;
  for (const PgResult& r : results) {
    const char* tag = PQcmdStatus(r.get());
    if (is_no_row_change(tag)) counts_rows = true;
    const char* n = PQcmdTuples(r.get());
    if (n && *n) changed += std::atol(n);
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) tuples = r;
  }
  s->row_count = changed;
  s->diag.rows = changed;
  report_param_rows(s, rows, rows);
  if (s->is_call) {
    SQLRETURN rc = tuples ? store_out_params(s, tuples.get()) : SQL_SUCCESS;
    if (rc == SQL_ERROR) return rc;
    SQLRETURN commit = dbc->after_call(s->diag);
    return commit != SQL_SUCCESS ? commit : rc;
  }
  if (tuples && PQnfields(tuples.get()) > 0) {  // a statement that returns rows, read as text
    set_columns_from(s, tuples.get(), true);
    s->result_open = true;
    s->server_done = true;
    s->chunks.assign(1, tuples);
    s->chunk_pos = 0;
    return SQL_SUCCESS;
  }
  if (counts_rows && changed == 0) {
    s->diag.sqlcode = 100;
    s->diag.dbms_state = "02000";
    return SQL_NO_DATA;
  }
  return SQL_SUCCESS;
}

const ColumnDesc* column_at(Stmt* s, SQLUSMALLINT column) {
  size_t count = s->is_call ? 0 : s->columns.size();
  if (count == 0) {
    layer_error(s->diag, "07005", "The statement did not return a result set");
    return nullptr;
  }
  if (column < 1 || column > count) {
    layer_error(s->diag, "HY002", "Invalid column number");
    return nullptr;
  }
  return &s->columns[column - 1];
}

// Nullability, table and type names of the result columns, from the catalogue (once): one
// execution of the connection's prepared reads per table and per type, each with a plan kept.
void read_catalog(Stmt* s) {
  if (s->catalog_read) return;
  s->catalog_read = true;
  const CatalogReads reads = catalog_reads(s);
  if (reads.values.empty()) return;
  auto [ok, results, failed, failed_at, began] =
      s->dbc->run(TxUse::Within, [&](Pipeline& p) { queue_catalog_reads(p, reads); });
  if (ok) apply_catalog_reads(s, reads, results, 0);
}

// The type information rows, by DB2's type names: name, SQL type, size, literal prefix and
// suffix, create parameters, case sensitive, unsigned, minimum and maximum scale, radix.
struct TypeInfoRow {
  const char* name;
  SQLSMALLINT type;
  long size;
  const char* prefix;
  const char* suffix;
  const char* params;
  int case_sensitive;
  int is_unsigned;
  int min_scale, max_scale, radix;
};
constexpr TypeInfoRow kTypeInfo[] = {
    {"CHAR", SQL_CHAR, 254, "'", "'", "LENGTH", 1, -1, -1, -1, -1},
    {"VARCHAR", SQL_VARCHAR, 32672, "'", "'", "MAX LENGTH", 1, -1, -1, -1, -1},
    {"LONG VARCHAR", SQL_LONGVARCHAR, 32700, "'", "'", nullptr, 1, -1, -1, -1, -1},
    {"SMALLINT", SQL_SMALLINT, 5, nullptr, nullptr, nullptr, 0, 0, 0, 0, 10},
    {"INTEGER", SQL_INTEGER, 10, nullptr, nullptr, nullptr, 0, 0, 0, 0, 10},
    {"BIGINT", SQL_BIGINT, 19, nullptr, nullptr, nullptr, 0, 0, 0, 0, 10},
    {"REAL", SQL_REAL, 7, nullptr, nullptr, nullptr, 0, 0, -1, -1, 10},
    {"FLOAT", SQL_FLOAT, 15, nullptr, nullptr, nullptr, 0, 0, -1, -1, 10},
    {"DOUBLE", SQL_DOUBLE, 15, nullptr, nullptr, nullptr, 0, 0, -1, -1, 10},
    {"DECIMAL", SQL_DECIMAL, 31, nullptr, nullptr, "PRECISION,SCALE", 0, 0, 0, 31, 10},
    {"NUMERIC", SQL_NUMERIC, 31, nullptr, nullptr, "PRECISION,SCALE", 0, 0, 0, 31, 10},
    {"DATE", SQL_TYPE_DATE, 10, "'", "'", nullptr, 0, -1, -1, -1, -1},
    {"TIME", SQL_TYPE_TIME, 8, "'", "'", nullptr, 0, -1, 0, 0, -1},
    {"TIMESTAMP", SQL_TYPE_TIMESTAMP, 26, "'", "'", nullptr, 0, -1, 6, 6, -1},
    {"VARBINARY", SQL_VARBINARY, 32672, nullptr, nullptr, "MAX LENGTH", 0, -1, -1, -1, -1},
    {"BLOB", SQL_BLOB, 2147483647, nullptr, nullptr, "LENGTH", 0, -1, -1, -1, -1},
};

// A result made by the layer itself (catalogue functions), in text form.
struct LocalResult {
  PgResult res;
  int row = 0;
  LocalResult(PGconn* pg, const std::vector<std::pair<const char*, Oid>>& columns)
      : res(hold(PQmakeEmptyPGresult(pg, PGRES_TUPLES_OK))) {
    std::vector<PGresAttDesc> attrs;
    for (const auto& [name, type] : columns)
      attrs.push_back(PGresAttDesc{const_cast<char*>(name), 0, 0, 0, type, type == kVarcharOid ? 128 : -1,
                                   type == kVarcharOid ? 132 : -1});
    if (res) PQsetResultAttrs(res.get(), static_cast<int>(attrs.size()), attrs.data());
  }
  void str(int col, const char* v) {
    PQsetvalue(res.get(), row, col, const_cast<char*>(v ? v : ""), v ? static_cast<int>(std::strlen(v)) : -1);
  }
  void num(int col, long v, bool null_if_negative = false) {
    std::string s = std::to_string(v);
    str(col, null_if_negative && v < 0 ? nullptr : s.c_str());
  }
};

PgResult type_info_result(PGconn* pg, SQLSMALLINT wanted) {
  static const std::vector<std::pair<const char*, Oid>> kColumns = {
      {"TYPE_NAME", kVarcharOid},   {"DATA_TYPE", kInt2Oid},         {"COLUMN_SIZE", kInt4Oid},
      {"LITERAL_PREFIX", kVarcharOid}, {"LITERAL_SUFFIX", kVarcharOid}, {"CREATE_PARAMS", kVarcharOid},
      {"NULLABLE", kInt2Oid},       {"CASE_SENSITIVE", kInt2Oid},    {"SEARCHABLE", kInt2Oid},
      {"UNSIGNED_ATTRIBUTE", kInt2Oid}, {"FIXED_PREC_SCALE", kInt2Oid}, {"AUTO_UNIQUE_VALUE", kInt2Oid},
      {"LOCAL_TYPE_NAME", kVarcharOid}, {"MINIMUM_SCALE", kInt2Oid},  {"MAXIMUM_SCALE", kInt2Oid},
      {"SQL_DATA_TYPE", kInt2Oid},  {"SQL_DATETIME_SUB", kInt2Oid},  {"NUM_PREC_RADIX", kInt4Oid},
      {"INTERVAL_PRECISION", kInt2Oid}};
  LocalResult out(pg, kColumns);
  if (!out.res) return nullptr;
  for (const TypeInfoRow& t : kTypeInfo) {
    if (wanted != SQL_ALL_TYPES && wanted != t.type &&
        !(wanted == SQL_DATE && t.type == SQL_TYPE_DATE) && !(wanted == SQL_TIME && t.type == SQL_TYPE_TIME) &&
        !(wanted == SQL_TIMESTAMP && t.type == SQL_TYPE_TIMESTAMP))
      continue;
    auto str = [&](int col, const char* v) { out.str(col, v); };
    auto num = [&](int col, long v, bool null_if_negative) { out.num(col, v, null_if_negative); };
    bool datetime = t.type == SQL_TYPE_DATE || t.type == SQL_TYPE_TIME || t.type == SQL_TYPE_TIMESTAMP;
    str(0, t.name);
    num(1, t.type, false);
    num(2, t.size, false);
    str(3, t.prefix);
    str(4, t.suffix);
    str(5, t.params);
    num(6, SQL_NULLABLE, false);
    num(7, t.case_sensitive, false);
    num(8, 3, false);  // searchable
    num(9, t.is_unsigned, true);
    num(10, 0, false);
    num(11, t.is_unsigned < 0 ? -1 : 0, true);
    str(12, t.name);
    num(13, t.min_scale, true);
    num(14, t.max_scale, true);
    num(15, datetime ? SQL_DATETIME : t.type, false);
    num(16, datetime ? t.type - 90 : -1, true);
    num(17, t.radix, true);
    num(18, -1, true);
    ++out.row;
  }
  return out.res;
}

// The rows of SQLColumns for the columns the catalogue query found.
PgResult columns_result(PGconn* pg, const PGresult* found) {
  static const std::vector<std::pair<const char*, Oid>> kColumns = {
      {"TABLE_CAT", kVarcharOid},   {"TABLE_SCHEM", kVarcharOid},  {"TABLE_NAME", kVarcharOid},
      {"COLUMN_NAME", kVarcharOid}, {"DATA_TYPE", kInt2Oid},       {"TYPE_NAME", kVarcharOid},
      {"COLUMN_SIZE", kInt4Oid},    {"BUFFER_LENGTH", kInt4Oid},   {"DECIMAL_DIGITS", kInt2Oid},
      {"NUM_PREC_RADIX", kInt2Oid}, {"NULLABLE", kInt2Oid},        {"REMARKS", kVarcharOid},
      {"COLUMN_DEF", kVarcharOid},  {"SQL_DATA_TYPE", kInt2Oid},   {"SQL_DATETIME_SUB", kInt2Oid},
      {"CHAR_OCTET_LENGTH", kInt4Oid}, {"ORDINAL_POSITION", kInt4Oid}, {"IS_NULLABLE", kVarcharOid}};
  LocalResult out(pg, kColumns);
  if (!out.res) return nullptr;
  for (int r = 0; r < PQntuples(found); ++r, ++out.row) {
    ColumnDesc d;
    d.type = static_cast<Oid>(std::stoul(PQgetvalue(found, r, 3)));
    d.typmod = std::atoi(PQgetvalue(found, r, 4));
    describe_pg_type(d);
    bool known = decodes_binary(d.type);
    if (!known) {  // a spatial column describes as a BLOB
      d.udt_name = upper_if_folded(PQgetvalue(found, r, 9)) + "." + upper_if_folded(PQgetvalue(found, r, 8));
      describe_user_type(d);
    }
    bool numeric = d.sql_type == SQL_SMALLINT || d.sql_type == SQL_INTEGER || d.sql_type == SQL_BIGINT ||
                   d.sql_type == SQL_DECIMAL || d.sql_type == SQL_REAL || d.sql_type == SQL_DOUBLE;
    bool character = d.sql_type == SQL_CHAR || d.sql_type == SQL_VARCHAR || d.sql_type == SQL_LONGVARCHAR;
    bool datetime = d.sql_type == SQL_TYPE_DATE || d.sql_type == SQL_TYPE_TIME || d.sql_type == SQL_TYPE_TIMESTAMP;
    bool not_null = PQgetvalue(found, r, 5)[0] == 't';
    SQLLEN octets = c_type_size(default_c_type(d.sql_type));
    out.str(0, nullptr);
    out.str(1, upper_if_folded(PQgetvalue(found, r, 0)).c_str());
    out.str(2, upper_if_folded(PQgetvalue(found, r, 1)).c_str());
    out.str(3, upper_if_folded(PQgetvalue(found, r, 2)).c_str());
    out.num(4, d.sql_type);
    out.str(5, known ? d.type_name.c_str() : upper_if_folded(PQgetvalue(found, r, 8)).c_str());
    out.num(6, static_cast<long>(d.size));
    out.num(7, octets ? octets : static_cast<long>(std::min<SQLULEN>(d.size, 2147483647)));
    out.num(8, d.digits, !numeric);
    out.num(9, numeric ? 10 : -1, true);
    out.num(10, not_null ? SQL_NO_NULLS : SQL_NULLABLE);
    out.str(11, nullptr);
    out.str(12, PQgetisnull(found, r, 7) ? nullptr : PQgetvalue(found, r, 7));
    out.num(13, datetime ? SQL_DATETIME : d.sql_type);
    out.num(14, datetime ? d.sql_type - 90 : -1, true);
    out.num(15, character ? static_cast<long>(d.size) : -1, true);
    out.num(16, std::atol(PQgetvalue(found, r, 6)));
    out.str(17, not_null ? "NO" : "YES");
  }
  return out.res;
}

// Makes a result of the layer's own the statement's open result.
void open_local_result(Stmt* s, const PgResult& res) {
  forget_server_statements(s);
  s->fetch_failed = false;
  s->fetch_failure.reset();
  s->prepared = false;
  s->is_call = false;
  s->is_query = true;
  s->for_update = false;
  set_columns_from(s, res.get(), true);
  s->catalog_read = true;
  for (ColumnDesc& c : s->columns) c.nullable = SQL_NULLABLE;
  s->chunks.assign(1, res);
  s->chunk_pos = 0;
  s->server_done = true;
  s->result_open = true;
  s->row_count = -1;
}

std::string pattern_arg(const SQLCHAR* text, SQLSMALLINT length) {
  if (!text) return "%";
  const char* t = reinterpret_cast<const char*>(text);
  return length == SQL_NTS || length < 0 ? std::string(t) : std::string(t, static_cast<size_t>(length));
}

// The caller closes the result: a failure still waiting to be reported goes with it.
void close_by_caller(Stmt* s) {
  s->close_result();
  s->fetch_failed = false;
  s->fetch_failure.reset();
  s->dbc->after_cursor_closed();
}

SQLRETURN set_binding(std::vector<Binding>& list, SQLUSMALLINT number, const Binding& b) {
  if (list.size() <= number) list.resize(number + 1u);
  list[number] = b;
  return SQL_SUCCESS;
}

}  // namespace

extern "C" {

SQLRETURN SQLSetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  auto v = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  switch (attribute) {
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ATTR_ROWSET_SIZE:
    case SQL_ATTR_PARAMSET_SIZE:
      if (v == 0) return layer_error(s->diag, "HY024", "Invalid attribute value");
      (attribute == SQL_ATTR_ROW_ARRAY_SIZE ? s->row_array_size
       : attribute == SQL_ATTR_ROWSET_SIZE  ? s->rowset_size
                                            : s->paramset_size) = v;
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_BIND_TYPE: s->row_bind_type = v; return SQL_SUCCESS;
    case SQL_ATTR_PARAM_BIND_TYPE: s->param_bind_type = v; return SQL_SUCCESS;
    case SQL_ATTR_INSERT_BY_COPY: s->insert_by_copy = v != 0; return SQL_SUCCESS;
    case SQL_ATTR_COPY_ASYNC:
      s->copy_async = v != 0;
      s->copy_arrays_held = v == SQL_COPY_ASYNC_ARRAYS_HELD;
      return SQL_SUCCESS;
    case SQL_ATTR_AFTER_SEND:
      s->after_send = value ? *static_cast<const SQL_AFTER_SEND*>(value) : SQL_AFTER_SEND{};
      return SQL_SUCCESS;
    case SQL_ATTR_ROWS_FETCHED_PTR: s->rows_fetched = static_cast<SQLULEN*>(value); return SQL_SUCCESS;
    case SQL_ATTR_ROW_STATUS_PTR: s->row_status = static_cast<SQLUSMALLINT*>(value); return SQL_SUCCESS;
    case SQL_ATTR_PARAMS_PROCESSED_PTR: s->params_processed = static_cast<SQLULEN*>(value); return SQL_SUCCESS;
    case SQL_ATTR_PARAM_STATUS_PTR: s->param_status = static_cast<SQLUSMALLINT*>(value); return SQL_SUCCESS;
    case SQL_ATTR_DEFERRED_PREPARE: s->deferred_prepare = v; return SQL_SUCCESS;
    case SQL_ATTR_MAX_ROWS:
    case SQL_ATTR_QUERY_TIMEOUT:
    case SQL_ATTR_MAX_LENGTH:
      if (v != 0) return layer_error(s->diag, "HYC00", "Optional feature not implemented");
      return SQL_SUCCESS;
    case SQL_ATTR_CURSOR_TYPE:
      if (v != SQL_CURSOR_FORWARD_ONLY) return layer_error(s->diag, "HYC00", "Only forward-only cursors");
      return SQL_SUCCESS;
    case SQL_ATTR_CONCURRENCY: return SQL_SUCCESS;
    default: return layer_error(s->diag, "HY092", "Invalid attribute");
  }
}

SQLRETURN SQLSetStmtOption(SQLHSTMT stmt, SQLUSMALLINT option, SQLULEN value) {
  return SQLSetStmtAttr(stmt, option, reinterpret_cast<SQLPOINTER>(value), 0);
}

SQLRETURN SQLGetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER, SQLINTEGER* length) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (!value) return layer_error(s->diag, "HY009", "Invalid use of null pointer");
  auto out = [&](SQLULEN v) {
    *static_cast<SQLULEN*>(value) = v;
    if (length) *length = sizeof(SQLULEN);
    return SQL_SUCCESS;
  };
  auto out_ptr = [&](void* p) {
    *static_cast<void**>(value) = p;
    if (length) *length = sizeof(void*);
    return SQL_SUCCESS;
  };
  switch (attribute) {
    case SQL_ATTR_ROW_ARRAY_SIZE: return out(s->row_array_size);
    case SQL_ATTR_ROWSET_SIZE: return out(s->rowset_size);
    case SQL_ATTR_PARAMSET_SIZE: return out(s->paramset_size);
    case SQL_ATTR_ROW_BIND_TYPE: return out(s->row_bind_type);
    case SQL_ATTR_PARAM_BIND_TYPE: return out(s->param_bind_type);
    case SQL_ATTR_DEFERRED_PREPARE: return out(s->deferred_prepare);
    case SQL_ATTR_MAX_ROWS: return out(0);
    case SQL_ATTR_ROWS_FETCHED_PTR: return out_ptr(s->rows_fetched);
    case SQL_ATTR_ROW_STATUS_PTR: return out_ptr(s->row_status);
    case SQL_ATTR_PARAMS_PROCESSED_PTR: return out_ptr(s->params_processed);
    case SQL_ATTR_PARAM_STATUS_PTR: return out_ptr(s->param_status);
    default: return layer_error(s->diag, "HY092", "Invalid attribute");
  }
}

SQLRETURN SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  switch (option) {
    case SQL_CLOSE:
      close_by_caller(s);
      return SQL_SUCCESS;
    case SQL_UNBIND:
      s->cols.clear();
      return SQL_SUCCESS;
    case SQL_RESET_PARAMS:
      s->params.clear();
      return SQL_SUCCESS;
    case SQL_DROP: {
      if (s->copy_phase == 1) s->dbc->settle();  // its COPY ends first
      s->close_result();
      forget_server_statements(s);
      s->dbc->stmts.erase(s);
      s->dbc->after_cursor_closed();
      s->tag = HandleTag::Dead;
      call.lock.unlock();
      delete s;
      return SQL_SUCCESS;
    }
    default:
      return layer_error(s->diag, "HY092", "Option type out of range");
  }
}

SQLRETURN SQLCloseCursor(SQLHSTMT handle) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (!s->result_open) return layer_error(s->diag, "24000", "Invalid cursor state");
  close_by_caller(s);
  return SQL_SUCCESS;
}

SQLRETURN SQLPrepare(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER text_length) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  s->diag.clear();
  if (!text) return layer_error(s->diag, "HY009", "Invalid use of null pointer");
  const char* t = reinterpret_cast<const char*>(text);
  return prepare(s, text_length == SQL_NTS || text_length < 0 ? std::string_view(t)
                                                              : std::string_view(t, static_cast<size_t>(text_length)));
}

SQLRETURN SQLExecute(SQLHSTMT handle) {
  StmtCall call(handle);
  if (!call.stmt) return SQL_INVALID_HANDLE;
  return execute(call.stmt);
}

SQLRETURN SQLExecDirect(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER text_length) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  SQLRETURN rc = SQLPrepare(handle, text, text_length);
  if (rc != SQL_SUCCESS) return rc;
  return execute(s);
}

SQLRETURN SQLNumParams(SQLHSTMT handle, SQLSMALLINT* count) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (!s->prepared) return layer_error(s->diag, "HY010", "Function sequence error");
  if (count) *count = static_cast<SQLSMALLINT>(s->server_prepared ? s->param_types.size() : s->sql->parameter_count);
  return SQL_SUCCESS;
}

SQLRETURN SQLBindParameter(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT io_type, SQLSMALLINT c_type,
                           SQLSMALLINT sql_type, SQLULEN, SQLSMALLINT, SQLPOINTER value, SQLLEN buffer_length,
                           SQLLEN* length_or_indicator) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (number < 1) return layer_error(s->diag, "07009", "Invalid descriptor index");
  if (io_type != SQL_PARAM_INPUT && io_type != SQL_PARAM_OUTPUT && io_type != SQL_PARAM_INPUT_OUTPUT)
    return layer_error(s->diag, "HY105", "Invalid parameter type");
  SQLSMALLINT effective = c_type == SQL_C_DEFAULT ? default_c_type(sql_type) : c_type;
  if (effective != SQL_C_CHAR && effective != SQL_C_BINARY && c_type_size(effective) == 0)
    return layer_error(s->diag, "HY003", "Program type out of range");
  return set_binding(s->params, static_cast<SQLUSMALLINT>(number - 1),
                     Binding{true, io_type, c_type, sql_type, value, buffer_length, length_or_indicator});
}

SQLRETURN SQLRowCount(SQLHSTMT handle, SQLLEN* count) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (count) *count = s->row_count;
  return SQL_SUCCESS;
}

SQLRETURN SQLGetCursorName(SQLHSTMT handle, SQLCHAR* name, SQLSMALLINT buffer_length, SQLSMALLINT* length) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  return copy_out_text(upper_if_folded(s->cursor_name()), name, buffer_length, length, nullptr, s->diag);
}

SQLRETURN SQLNumResultCols(SQLHSTMT handle, SQLSMALLINT* count) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (!s->prepared && !s->result_open) return layer_error(s->diag, "HY010", "Function sequence error");
  if (count) *count = static_cast<SQLSMALLINT>(s->is_call ? 0 : s->columns.size());
  return SQL_SUCCESS;
}

SQLRETURN SQLDescribeCol(SQLHSTMT handle, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT buffer_length,
                         SQLSMALLINT* name_length, SQLSMALLINT* sql_type, SQLULEN* column_size,
                         SQLSMALLINT* decimal_digits, SQLSMALLINT* nullable) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  const ColumnDesc* c = column_at(s, column);
  if (!c) return SQL_ERROR;
  if (needs_user_type(*c)) read_catalog(s);
  if (nullable) {
    read_catalog(s);
    *nullable = c->nullable;
  }
  if (sql_type) *sql_type = c->sql_type;
  if (column_size) *column_size = c->size;
  if (decimal_digits) *decimal_digits = c->digits;
  return copy_out_text(c->name, name, buffer_length, name_length, nullptr, s->diag);
}

SQLRETURN SQLColAttribute(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                          SQLSMALLINT buffer_length, SQLSMALLINT* text_length, SQLLEN* number) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT) {
    if (number) *number = static_cast<SQLLEN>(s->is_call ? 0 : s->columns.size());
    return SQL_SUCCESS;
  }
  const ColumnDesc* c = column_at(s, column);
  if (!c) return SQL_ERROR;
  auto num = [&](SQLLEN v) {
    if (number) *number = v;
    return SQL_SUCCESS;
  };
  auto str = [&](const std::string& v) {
    return copy_out_text(v, static_cast<SQLCHAR*>(text), buffer_length, text_length, nullptr, s->diag);
  };
  switch (field) {
    case SQL_COLUMN_NAME: case SQL_DESC_NAME: case SQL_DESC_LABEL: return str(c->name);
    case SQL_DESC_CONCISE_TYPE: case SQL_DESC_TYPE:
      if (needs_user_type(*c)) read_catalog(s);
      return num(c->sql_type);
    case SQL_COLUMN_LENGTH: case SQL_DESC_LENGTH: case SQL_DESC_OCTET_LENGTH: case SQL_COLUMN_PRECISION:
    case SQL_DESC_PRECISION: case SQL_DESC_DISPLAY_SIZE:
      return num(static_cast<SQLLEN>(c->size));
    case SQL_COLUMN_SCALE: case SQL_DESC_SCALE: return num(c->digits);
    case SQL_COLUMN_NULLABLE: case SQL_DESC_NULLABLE: read_catalog(s); return num(c->nullable);
    case SQL_DESC_UNSIGNED: return num(c->sql_type == SQL_SMALLINT || c->sql_type == SQL_INTEGER ||
                                               c->sql_type == SQL_BIGINT || c->sql_type == SQL_DECIMAL ||
                                               c->sql_type == SQL_REAL || c->sql_type == SQL_DOUBLE
                                           ? 0 : 1);
    case SQL_DESC_TYPE_NAME:
      read_catalog(s);
      return str(c->udt_name.empty() ? c->type_name : c->udt_name.substr(c->udt_name.find('.') + 1));
    case SQL_DESC_STRUCTURED_TYPE: read_catalog(s); return str(c->udt_name);
    case SQL_DESC_TABLE_NAME: read_catalog(s); return str(c->table_name);
    case SQL_DESC_SCHEMA_NAME: read_catalog(s); return str(c->schema_name);
    default: return layer_error(s->diag, "HY091", "Invalid descriptor field identifier");
  }
}

SQLRETURN SQLBindCol(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER value, SQLLEN buffer_length,
                     SQLLEN* length_or_indicator) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (column < 1) return layer_error(s->diag, "07009", "Invalid descriptor index");
  if (!value && !length_or_indicator) {  // unbinds the column
    if (column < s->cols.size()) s->cols[column] = Binding{};
    return SQL_SUCCESS;
  }
  if (c_type != SQL_C_DEFAULT && c_type != SQL_C_CHAR && c_type != SQL_C_BINARY && c_type_size(c_type) == 0)
    return layer_error(s->diag, "HY003", "Program type out of range");
  if (buffer_length < 0) return layer_error(s->diag, "HY090", "Invalid string or buffer length");
  return set_binding(s->cols, column, Binding{true, SQL_PARAM_INPUT, c_type, 0, value, buffer_length, length_or_indicator});
}

SQLRETURN SQLFetch(SQLHSTMT handle) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  return fetch_rowset(s, s->row_array_size, s->rows_fetched, s->row_status);
}

SQLRETURN SQLFetchScroll(SQLHSTMT handle, SQLSMALLINT orientation, SQLLEN) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (orientation != SQL_FETCH_NEXT) return layer_error(s->diag, "HY106", "Fetch type out of range");
  return fetch_rowset(s, s->row_array_size, s->rows_fetched, s->row_status);
}

SQLRETURN SQLExtendedFetch(SQLHSTMT handle, SQLUSMALLINT orientation, SQLLEN, SQLULEN* row_count,
                           SQLUSMALLINT* row_status) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (orientation != SQL_FETCH_NEXT) return layer_error(s->diag, "HY106", "Fetch type out of range");
  return fetch_rowset(s, s->rowset_size, row_count, row_status);
}

SQLRETURN SQLGetData(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER value, SQLLEN buffer_length,
                     SQLLEN* length_or_indicator) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  if (!s->result_open || !s->current_chunk) return layer_error(s->diag, "24000", "Invalid cursor state");
  const ColumnDesc* c = column_at(s, column);
  if (!c) return SQL_ERROR;
  std::string scratch;
  Cell cell = read_cell(s->current_chunk.get(), s->current_row, column - 1, c->type, s->binary_rows, scratch);
  std::string other_form;
  read_spatial(cell, spatial_read(s->dbc, *c, s->binary_rows, c_type), other_form);
  return store_cell(cell, c_type, c->sql_type, value, buffer_length, length_or_indicator, &s->getdata_offset[column],
                    s->diag);
}

SQLRETURN SQLGetTypeInfo(SQLHSTMT handle, SQLSMALLINT sql_type) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  s->diag.clear();
  if (s->result_open) return layer_error(s->diag, "24000", "Invalid cursor state");
  PgResult res = type_info_result(s->dbc->pg, sql_type);
  if (!res) return layer_error(s->diag, "HY001", "Memory allocation error");
  open_local_result(s, res);
  return SQL_SUCCESS;
}

SQLRETURN SQLColumns(SQLHSTMT handle, SQLCHAR*, SQLSMALLINT, SQLCHAR* schema, SQLSMALLINT schema_length, SQLCHAR* table,
                     SQLSMALLINT table_length, SQLCHAR* column, SQLSMALLINT column_length) {
  StmtCall call(handle);
  Stmt* s = call.stmt;
  if (!s) return SQL_INVALID_HANDLE;
  s->diag.clear();
  if (s->result_open) return layer_error(s->diag, "24000", "Invalid cursor state");
  std::string patterns[3] = {pattern_arg(schema, schema_length), pattern_arg(table, table_length),
                             pattern_arg(column, column_length)};
  const char* values[3] = {patterns[0].c_str(), patterns[1].c_str(), patterns[2].c_str()};
  auto [ok, results, failed, failed_at, began] = s->dbc->run(
      TxUse::Within,
      [&](Pipeline& p) {
        p.query("SELECT n.nspname, c.relname, a.attname, a.atttypid, a.atttypmod, a.attnotnull, "
                "row_number() OVER (PARTITION BY a.attrelid ORDER BY a.attnum), pg_get_expr(d.adbin, d.adrelid), "
                "t.typname, (SELECT nspname FROM pg_namespace WHERE oid = t.typnamespace) "
                "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
                "JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_type t ON t.oid = a.atttypid "
                "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                "WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'v', 'm', 'f', 'p') "
                "AND upper(n.nspname) LIKE upper($1 COLLATE ucs_basic) "
                "AND upper(c.relname) LIKE upper($2 COLLATE ucs_basic) "
                "AND upper(a.attname) LIKE upper($3 COLLATE ucs_basic) ORDER BY n.nspname, c.relname, a.attnum",
                3, nullptr, values, nullptr, nullptr, 0);
      });
  if (!ok) {
    record_pg_failure(s->diag, failed.get(), s->dbc, StatementKind::Select);
    return SQL_ERROR;
  }
  PgResult res = columns_result(s->dbc->pg, results[0].get());
  if (!res) return layer_error(s->diag, "HY001", "Memory allocation error");
  open_local_result(s, res);
  return SQL_SUCCESS;
}

}  // extern "C"
