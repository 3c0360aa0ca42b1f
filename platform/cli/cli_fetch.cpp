// The result path: a cursor's rows come in FETCHes of about 128 KB on the wire (a larger
// FETCH builds fresh memory on the client each time, and on the server when it is a FETCH
// command; where the server side is there, the rows come straight from the cursor's executor,
// the first ones with the opening, gvbcli.open_rows, the rest through gvbcli.fetch_rows),
// each read as one result
// (a result of that size reuses the memory of the last one, where a result per row costs an
// allocation and a copy of the row's description each time; rows of 4 KB or more come in
// FETCHes of about 1 MB read a result per row, which then costs little beside the row and
// keeps every result small) and converted from there into the
// caller's bound arrays, with the next FETCH and its savepoint already sent while one is read.
// Whatever else needs the connection first reads what is in flight into the statement's buffer
// (Dbc::settle).
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "cli/cli_internal.h"

namespace gvbcli {

namespace {

constexpr size_t kFetchBytes = 128 * 1024;
// Rows this wide are read one result per row, so that no result is large and each one's memory
// is what the last one freed; their FETCHes are larger, fewer round trips and savepoints.
constexpr size_t kWideRowBytes = 4096;
constexpr size_t kWideFetchBytes = 1024 * 1024;
constexpr int kMaxFetchRows = 65536;
constexpr size_t kRowOverhead = 7;     // DataRow: type, length, column count
constexpr size_t kValueOverhead = 4;   // each value's length word
constexpr int kSampleEvery = 8;        // of a result's rows, every eighth is measured

}  // namespace

std::string Stmt::fetch_text(int count) const {
  return "FETCH FORWARD " + std::to_string(count) + " FROM " + cursor_name();
}

namespace {

// A described column's guessed wire width, before any of its rows were read: fixed-size
// types by their size, a character column by its declared length, anything else (long
// strings, large objects, geometries) as 2 KB.
size_t described_width(const ColumnDesc& c, bool binary) {
  constexpr size_t kUnknownWidth = 2048;
  size_t fixed = 0;
  switch (c.type) {
    case kBoolOid: fixed = 1; break;
    case kInt2Oid: fixed = 2; break;
    case kInt4Oid: case kOidOid: case kFloat4Oid: case kDateOid: fixed = 4; break;
    case kInt8Oid: case kFloat8Oid: case kTimeOid: case kTimestampOid: case kTimestampTzOid: fixed = 8; break;
    default: break;
  }
  if (fixed) return binary ? fixed : std::clamp<size_t>(c.size, fixed, kUnknownWidth);  // text: its display size
  if ((c.sql_type == SQL_CHAR || c.sql_type == SQL_VARCHAR) && c.size > 0) return std::min<size_t>(c.size, kUnknownWidth);
  return kUnknownWidth;
}

}  // namespace

int Stmt::sized_fetch(size_t rows) const {
  size_t rowset = std::max<size_t>({row_array_size, rowset_size, 1});
  return static_cast<int>(std::clamp<size_t>(rows, std::min<size_t>(rowset, kMaxFetchRows), kMaxFetchRows));
}

void Stmt::note_rows(const PGresult* res) {
  int n = PQntuples(res), fields = PQnfields(res);
  for (int r = 0; r < n; r += kSampleEvery) {
    size_t bytes = kRowOverhead;
    for (int c = 0; c < fields; ++c) bytes += kValueOverhead + static_cast<size_t>(PQgetlength(res, r, c));
    bytes_seen += bytes;
    ++rows_seen;
  }
  const size_t bytes = wide_rows() ? kWideFetchBytes : kFetchBytes;
  fetch_size = sized_fetch(bytes_seen ? bytes * rows_seen / bytes_seen : kMaxFetchRows);
}

bool Stmt::wide_rows() const { return rows_seen && bytes_seen >= kWideRowBytes * rows_seen; }

int Stmt::first_fetch_rows() const {
  if (rows_seen) return sized_fetch(kFetchBytes * rows_seen / bytes_seen);  // as the last executions' rows
  if (columns.empty()) return sized_fetch(64);  // not described: a small first FETCH
  size_t width = kRowOverhead;
  for (const ColumnDesc& c : columns) width += kValueOverhead + described_width(c, binary_rows);
  return sized_fetch(kFetchBytes / width);
}

void Stmt::close_result() {
  if (!dbc->trips.empty() && dbc->trips.front().stmt == this) {
    discarding = true;
    dbc->settle();
    discarding = false;
  }
  result_open = false;
  chunks.clear();
  chunk_pos = 0;
  current_chunk.reset();
  current_row = -1;
  if (cursor_on_server) dbc->cleanup.push_back("CLOSE " + cursor_name());
  cursor_on_server = false;
  cursor_uncommitted = false;
}

// ---- the FETCHes in flight ------------------------------------------------------------------

namespace {

std::string rows_statement_name(size_t number) { return "gvb_rows" + std::to_string(number); }

// The server side's FETCH that sends the cursor's rows as the rows of this query.
std::string rows_statement_text(const std::string& column_list) {
  return "SELECT * FROM gvbcli.fetch_rows($1, $2) AS t(" + column_list + ")";
}

// The name of a type the layer decodes itself; null for any other type.
const char* builtin_type_name(Oid type) {
  switch (type) {
    case kBoolOid: return "pg_catalog.bool";
    case kByteaOid: return "pg_catalog.bytea";
    case kNameOid: return "pg_catalog.name";
    case kInt8Oid: return "pg_catalog.int8";
    case kInt2Oid: return "pg_catalog.int2";
    case kInt4Oid: return "pg_catalog.int4";
    case kTextOid: return "pg_catalog.text";
    case kOidOid: return "pg_catalog.oid";
    case kFloat4Oid: return "pg_catalog.float4";
    case kFloat8Oid: return "pg_catalog.float8";
    case kBpcharOid: return "pg_catalog.bpchar";
    case kVarcharOid: return "pg_catalog.varchar";
    case kDateOid: return "pg_catalog.date";
    case kTimeOid: return "pg_catalog.time";
    case kTimestampOid: return "pg_catalog.timestamp";
    case kTimestampTzOid: return "pg_catalog.timestamptz";
    case kNumericOid: return "pg_catalog.numeric";
    default: return nullptr;
  }
}

}  // namespace

std::string rows_column_list(const std::vector<ColumnDesc>& columns,
                             const std::unordered_map<Oid, std::string>& type_names) {
  std::string list;
  for (size_t i = 0; i < columns.size(); ++i) {
    const char* type = builtin_type_name(columns[i].type);
    if (!type) {
      auto known = type_names.find(columns[i].type);
      if (known == type_names.end()) return {};
      type = known->second.c_str();
    }
    list += (i ? ", c" : "c") + std::to_string(i + 1) + " " + type;
  }
  return list;
}

void Dbc::learn_type_names(const std::vector<ColumnDesc>& columns) {
  std::string oids;
  for (const ColumnDesc& c : columns)
    if (!builtin_type_name(c.type) && !type_names.count(c.type)) oids += (oids.empty() ? "" : ",") + std::to_string(c.type);
  if (oids.empty()) return;
  oids = "{" + oids + "}";
  const char* values[1] = {oids.c_str()};
  auto [ok, results, failed, failed_at, began] = run(TxUse::Within, [&](Pipeline& p) {
    p.query("SELECT t.oid, pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(t.typname) "
            "FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace "
            "WHERE t.oid = ANY($1::pg_catalog.oid[])",
            1, nullptr, values, nullptr, nullptr, 0);
  });
  if (!ok) return;
  const PGresult* names = results[0].get();
  for (int r = 0; r < PQntuples(names); ++r)
    type_names[static_cast<Oid>(std::stoul(PQgetvalue(names, r, 0)))] = PQgetvalue(names, r, 1);
}

size_t Dbc::queue_rows_fetch(Pipeline& p, const Stmt* s, const std::string& column_list, int count) {
  auto [known, added] = rows_statements.try_emplace(column_list, rows_statements_made + 1);
  if (added) ++rows_statements_made;
  const size_t number = known->second;
  if (added) {
    static const Oid kTypes[2] = {kTextOid, kInt4Oid};
    p.prepare(rows_statement_name(number), rows_statement_text(column_list), 2, kTypes);
  }
  const std::string cursor = s->cursor_name(), rows = std::to_string(count);
  const char* values[2] = {cursor.c_str(), rows.c_str()};
  p.execute(rows_statement_name(number), 2, values, nullptr, nullptr, s->binary_rows ? 1 : 0);
  return added ? number : 0;
}

void Dbc::send_fetch(Stmt* s, int count) {
  Pipeline p(pg);
  bool savepoint = in_tx;
  // With the server side, the rows come straight from the cursor's executor (a FETCH command
  // stores them all first); its statement needs the cursor's described columns.
  size_t prepares = 0;
  if (savepoint) p.execute("gvb_sp", 0, nullptr, nullptr, nullptr, 0);
  // Inside the savepoint: a failed prepare is undone with the FETCH (the statement itself
  // outlives the transaction).
  const std::string column_list = server_cursors ? rows_column_list(s->columns, type_names) : std::string();
  if (!column_list.empty()) {
    prepares = queue_rows_fetch(p, s, column_list, count);
  } else {
    p.query(s->fetch_text(count), 0, nullptr, nullptr, nullptr, nullptr, s->binary_rows ? 1 : 0);
  }
  if (savepoint) p.execute("gvb_rel", 0, nullptr, nullptr, nullptr, 0);
  if (p.send_failed() || !p.sync()) {
    // Nothing sensible is in flight now: the connection is gone.
    connection_lost();
    if (!s->fetch_failed) {
      s->fetch_failed = true;
      s->fetch_failure.reset();
    }
    return;
  }
  FetchTrip t;
  t.stmt = s;
  t.count = count;
  t.prepares = prepares;
  t.savepoint = savepoint;
  t.single_rows = s->wide_rows() && !s->for_update;
  trips.push_back(std::move(t));
}

void Dbc::read_trips(Stmt* want) {
  finish_copy();
  const bool for_fetch = want != nullptr;
  while (!trips.empty()) {
    FetchTrip& t = trips.front();
    Stmt* s = t.stmt;
    if (want && s != want) want = nullptr;  // another statement's rows go to its buffer first
    if (want && (s->server_done || s->fetch_failed)) return;
    const int prepare_command = t.prepares ? (t.savepoint ? 1 : 0) : -1;
    const int fetch_command = (t.savepoint ? 1 : 0) + (t.prepares ? 1 : 0);
    const int commands = fetch_command + (t.savepoint ? 2 : 1);
    if (t.command < commands) {
      bool fetching = t.command == fetch_command;
      if (fetching && !t.started) {
        t.started = true;
        // The next FETCH goes out before this one is read, so the server fills it meanwhile.
        if (want && trips.size() == 1 && !s->for_update) send_fetch(s, s->fetch_size);
        if (trips.empty()) return;  // the connection broke
        // Where libpq refuses it (a result already begun), the FETCH comes whole, read the same way.
        if (t.single_rows) PQsetSingleRowMode(pg);
      }
      // A row read without waiting first, where it has come (PQgetResult polls before each read).
      if (fetching && t.single_rows && PQisBusy(pg)) PQconsumeInput(pg);
      PGresult* r = PQgetResult(pg);
      if (!r) {
        if (PQstatus(pg) != CONNECTION_OK) {
          connection_lost();
          break;
        }
        ++t.command;
        continue;
      }
      PgResult result = hold(r);
      if (fetching && (PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_SINGLE_TUPLE)) {
        int n = PQntuples(r);
        t.rows += n;
        if (n == 0 || s->discarding || s->fetch_failed) continue;
        s->note_rows(r);
        s->chunks.push_back(std::move(result));
        if (want) return;
        continue;
      }
      if (failed_status(result)) {
        if (t.command == prepare_command)  // not prepared after all
          std::erase_if(rows_statements, [&](const auto& known) { return known.second == t.prepares; });
        if (!t.failed) t.failed = result;
        if (PQstatus(pg) != CONNECTION_OK) {
          connection_lost();
          break;
        }
        want = nullptr;  // read on to the end, so that the failure is undone at once
      }
      continue;
    }
    // The Sync closes the trip.
    PGresult* r = PQgetResult(pg);
    if (!r) {
      if (PQstatus(pg) != CONNECTION_OK || ++t.sync_nulls > 2) {
        connection_lost();
        break;
      }
      continue;
    }
    bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (!synced) continue;
    FetchTrip done = std::move(t);
    trips.pop_front();
    finish_trip(done);
    if (done.failed) want = nullptr;
  }
  if (trips.empty()) recover_after_trips(for_fetch);
}

void Dbc::finish_trip(FetchTrip& t) {
  Stmt* s = t.stmt;
  if (t.failed) {
    if (!s->fetch_failed) {
      s->fetch_failed = true;
      s->fetch_failure = t.failed;
    }
    if (t.savepoint && !recover_pending) {
      recover_pending = true;
      recover_failure = t.failed;
    }
    return;
  }
  if (t.rows < t.count) s->server_done = true;
}

void Dbc::connection_lost() {
  for (FetchTrip& t : trips) {
    if (!t.stmt->fetch_failed) {
      t.stmt->fetch_failed = true;
      t.stmt->fetch_failure = t.failed;
    }
  }
  trips.clear();
  recover_pending = false;
  recover_failure.reset();
  sync_tx_state();
}

void Dbc::recover_after_trips(bool for_fetch) {
  if (recover_pending) {
    recover_pending = false;
    PgResult failure = std::move(recover_failure);
    recover_failure.reset();
    if (PQstatus(pg) == CONNECTION_OK) {
      if (undoes_transaction(this, failure.get())) {
        // A deadlock or lock time-out: the whole unit of work goes, as in Dbc::run. Met
        // while another call needed the connection, it is that call's unit of work too,
        // and its commit must say so.
        simple_round_trip(pg, {"gvb_rollback"});
        sync_tx_state();
        close_cursors(false);
        if (!for_fetch) tx_lost = true;
      } else if (!simple_round_trip(pg, {"gvb_rb", "gvb_rel"})) {
        simple_round_trip(pg, {"gvb_rollback"});
        tx_lost = true;
      }
    }
  }
  sync_tx_state();
}

// ---- rows into the bound arrays ---------------------------------------------------------------

namespace {

SQLRETURN convert_any(const ColumnSink& c, const PGresult* res, int row, SQLULEN slot, Diagnostics& diag,
                      std::string& scratch) {
  Cell cell = read_cell(res, row, c.field, c.type, c.binary, scratch);
  return store_cell(cell, c.c_type, c.sql_type, c.at(slot), c.buffer_length, c.indicator_at(slot), nullptr, diag);
}

// A spatial column whose rows came in the form the C type does not read (see spatial_read).
template <SpatialRead Read>
SQLRETURN convert_spatial(const ColumnSink& c, const PGresult* res, int row, SQLULEN slot, Diagnostics& diag,
                          std::string& scratch) {
  std::string cell_scratch;
  Cell cell = read_cell(res, row, c.field, c.type, c.binary, cell_scratch);
  read_spatial(cell, Read, scratch);
  return store_cell(cell, c.c_type, c.sql_type, c.at(slot), c.buffer_length, c.indicator_at(slot), nullptr, diag);
}

template <typename Wire>
Wire big_endian(const char* p) {
  if constexpr (sizeof(Wire) == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<Wire>(ntohs(v));
  } else if constexpr (sizeof(Wire) == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<Wire>(ntohl(v));
  } else {
    uint32_t hi, lo;
    std::memcpy(&hi, p, 4);
    std::memcpy(&lo, p + 4, 4);
    return static_cast<Wire>((static_cast<uint64_t>(ntohl(hi)) << 32) | ntohl(lo));
  }
}

// A binary integer of `Wire` into a C integer of `Out`, which holds every value of it.
template <typename Wire, typename Out>
SQLRETURN convert_integer(const ColumnSink& c, const PGresult* res, int row, SQLULEN slot, Diagnostics& diag,
                          std::string& scratch) {
  if (PQgetlength(res, row, c.field) != sizeof(Wire))  // NULL has no bytes
    return convert_any(c, res, row, slot, diag, scratch);
  Out v = static_cast<Out>(static_cast<std::make_signed_t<Wire>>(big_endian<Wire>(PQgetvalue(res, row, c.field))));
  std::memcpy(c.at(slot), &v, sizeof v);
  if (SQLLEN* i = c.indicator_at(slot)) *i = sizeof v;
  return SQL_SUCCESS;
}

// A binary float of `Bits` into a C float or double.
template <typename Bits, typename Float, typename Out>
SQLRETURN convert_float(const ColumnSink& c, const PGresult* res, int row, SQLULEN slot, Diagnostics& diag,
                        std::string& scratch) {
  if (PQgetlength(res, row, c.field) != sizeof(Bits))  // NULL has no bytes
    return convert_any(c, res, row, slot, diag, scratch);
  Bits bits = big_endian<Bits>(PQgetvalue(res, row, c.field));
  Float f;
  std::memcpy(&f, &bits, sizeof f);
  Out v = static_cast<Out>(f);
  std::memcpy(c.at(slot), &v, sizeof v);
  if (SQLLEN* i = c.indicator_at(slot)) *i = sizeof v;
  return SQL_SUCCESS;
}

// Bytes that fit the buffer as they are (binary), or with their terminating NUL (text).
template <bool Terminated>
SQLRETURN convert_bytes(const ColumnSink& c, const PGresult* res, int row, SQLULEN slot, Diagnostics& diag,
                        std::string& scratch) {
  int len = PQgetlength(res, row, c.field);
  if (len + (Terminated ? 1 : 0) > c.buffer_length || (len == 0 && PQgetisnull(res, row, c.field)))
    return convert_any(c, res, row, slot, diag, scratch);  // truncation and NULL take the full path
  char* out = static_cast<char*>(c.at(slot));
  std::memcpy(out, PQgetvalue(res, row, c.field), static_cast<size_t>(len));
  if (Terminated) out[len] = 0;
  if (SQLLEN* i = c.indicator_at(slot)) *i = len;
  return SQL_SUCCESS;
}

bool is_text_type(Oid type) {
  return type == kTextOid || type == kVarcharOid || type == kBpcharOid || type == kNameOid;
}

ColumnConvert choose_converter(const ColumnSink& c) {
  if (!c.binary || !c.value) return convert_any;
  switch (c.c_type) {
    case SQL_C_LONG: case SQL_C_SLONG:
      if (c.type == kInt4Oid) return convert_integer<uint32_t, int32_t>;
      if (c.type == kInt2Oid) return convert_integer<uint16_t, int32_t>;
      break;
    case SQL_C_SHORT: case SQL_C_SSHORT:
      if (c.type == kInt2Oid) return convert_integer<uint16_t, int16_t>;
      break;
    case SQL_C_SBIGINT:
      if (c.type == kInt8Oid) return convert_integer<uint64_t, int64_t>;
      if (c.type == kInt4Oid) return convert_integer<uint32_t, int64_t>;
      if (c.type == kInt2Oid) return convert_integer<uint16_t, int64_t>;
      break;
    case SQL_C_DOUBLE:
      if (c.type == kFloat8Oid) return convert_float<uint64_t, double, double>;
      if (c.type == kFloat4Oid) return convert_float<uint32_t, float, double>;
      break;
    case SQL_C_FLOAT:
      if (c.type == kFloat4Oid) return convert_float<uint32_t, float, float>;
      break;
    case SQL_C_BINARY:  // in binary rows, a type not decoded here is a spatial one: its stored bytes
      if (c.type == kByteaOid || is_text_type(c.type) || !decodes_binary(c.type)) return convert_bytes<false>;
      break;
    case SQL_C_CHAR:
      if (is_text_type(c.type)) return convert_bytes<true>;
      break;
    default: break;
  }
  return convert_any;
}

// Whether the statement's sinks still describe its bound columns.
bool sinks_current(const Stmt* s) {
  size_t next = 0;
  for (size_t c = 1; c < std::min(s->cols.size(), s->columns.size() + 1); ++c) {
    const Binding& b = s->cols[c];
    if (!b.bound) continue;
    if (next == s->sinks.size()) return false;
    const ColumnSink& k = s->sinks[next++];
    const ColumnDesc& d = s->columns[c - 1];
    if (k.field != static_cast<int>(c - 1) || k.value != b.value || k.bound_c_type != b.c_type ||
        k.buffer_length != b.buffer_length || k.indicator != reinterpret_cast<char*>(b.indicator) ||
        k.type != d.type || k.sql_type != d.sql_type || k.binary != s->binary_rows ||
        k.row_bind_type != s->row_bind_type)
      return false;
  }
  return next == s->sinks.size();
}

// The bound columns into the statement's sinks.
void build_sinks(Stmt* s) {
  if (sinks_current(s)) return;
  s->sinks.clear();
  for (size_t c = 1; c < std::min(s->cols.size(), s->columns.size() + 1); ++c) {
    const Binding& b = s->cols[c];
    if (!b.bound) continue;
    const ColumnDesc& d = s->columns[c - 1];
    ColumnSink& k = s->sinks.emplace_back();
    k.field = static_cast<int>(c - 1);
    k.type = d.type;
    k.sql_type = d.sql_type;
    k.c_type = b.c_type == SQL_C_DEFAULT ? default_c_type(d.sql_type) : b.c_type;
    k.binary = s->binary_rows;
    k.value = static_cast<char*>(b.value);
    k.buffer_length = b.buffer_length;
    SQLLEN element = c_type_size(k.c_type);
    k.stride = s->row_bind_type ? s->row_bind_type : static_cast<SQLULEN>(element ? element : b.buffer_length);
    k.indicator = reinterpret_cast<char*>(b.indicator);
    k.indicator_stride = s->row_bind_type ? s->row_bind_type : sizeof(SQLLEN);
    switch (spatial_read(s->dbc, d, s->binary_rows, k.c_type)) {
      case SpatialRead::TextToBytes: k.convert = convert_spatial<SpatialRead::TextToBytes>; break;
      case SpatialRead::BytesToText: k.convert = convert_spatial<SpatialRead::BytesToText>; break;
      case SpatialRead::AsItComes: k.convert = choose_converter(k); break;
    }
    k.bound_c_type = b.c_type;
    k.row_bind_type = s->row_bind_type;
  }
}

// A FETCH of exactly the rows asked for, read at once: a cursor for update stays on the
// row that a positioned statement names.
void fetch_now(Stmt* s, int count) {
  auto out = s->dbc->run(TxUse::Within, [&](Pipeline& p) {
    p.query(s->fetch_text(count), 0, nullptr, nullptr, nullptr, nullptr, s->binary_rows ? 1 : 0);
  });
  if (!out.ok) {
    s->fetch_failed = true;
    s->fetch_failure = out.failed;
    return;
  }
  if (PQntuples(out.results[0].get()) < count) s->server_done = true;
  s->chunks.push_back(out.results[0]);
}

size_t buffered_rows(const Stmt* s) {
  const size_t n = s->chunks.rows();
  return n - std::min<size_t>(n, static_cast<size_t>(s->chunk_pos));
}

SQLRETURN report_fetch_failure(Stmt* s) {
  record_pg_failure(s->diag, s->fetch_failure.get(), s->dbc, s->kind);
  s->fetch_failed = false;
  s->fetch_failure.reset();
  if (s->result_open) {
    s->close_result();
    s->dbc->after_cursor_closed();
  }
  return SQL_ERROR;
}

}  // namespace

SQLRETURN fetch_rowset(Stmt* s, SQLULEN size, SQLULEN* fetched, SQLUSMALLINT* status) {
  if (!s->result_open && !s->fetch_failed) {
    s->diag.add("24000", kLayerNative, "Invalid cursor state");
    return SQL_ERROR;
  }
  Dbc* dbc = s->dbc;
  size = std::max<SQLULEN>(size, 1);
  if (!dbc->trips.empty() && dbc->trips.front().stmt != s) dbc->settle();
  // The next FETCH goes out before the buffered rows are converted, once they run low (a
  // statement read in turns with others keeps a bounded buffer).
  if (s->result_open && dbc->trips.empty() && !s->server_done && !s->for_update && !s->fetch_failed &&
      buffered_rows(s) < std::max<size_t>(size, static_cast<size_t>(s->fetch_size) / 2))
    dbc->send_fetch(s, std::max<int>(s->fetch_size, static_cast<int>(std::min<SQLULEN>(size, kMaxFetchRows))));
  s->current_row = -1;
  s->getdata_offset.assign(s->columns.size() + 1, 0);
  build_sinks(s);
  const std::vector<ColumnSink>& sinks = s->sinks;
  std::string scratch;
  SQLRETURN rc = SQL_SUCCESS;
  SQLULEN got = 0;
  auto store_row = [&](const PGresult* res, int row) {
    bool row_failed = false, row_info = false;
    for (const ColumnSink& k : sinks) {
      SQLRETURN r = k.convert(k, res, row, got, s->diag, scratch);
      if (r == SQL_ERROR) row_failed = true;
      else if (r == SQL_SUCCESS_WITH_INFO) row_info = true;
    }
    if (status) status[got] = row_failed ? SQL_ROW_ERROR : row_info ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_SUCCESS;
    if (row_failed) rc = size == 1 ? SQL_ERROR : SQL_SUCCESS_WITH_INFO;
    else if (row_info && rc == SQL_SUCCESS) rc = SQL_SUCCESS_WITH_INFO;
    ++got;
  };
  while (got < size) {
    if (!s->chunks.empty()) {
      const PgResult& chunk = s->chunks.front();
      if (s->chunk_pos >= PQntuples(chunk.get())) {
        s->chunks.pop_front();
        s->chunk_pos = 0;
        continue;
      }
      if (got == 0) {
        if (s->current_chunk != chunk) s->current_chunk = chunk;
        s->current_row = s->chunk_pos;
      }
      store_row(chunk.get(), s->chunk_pos++);
      continue;
    }
    if (s->fetch_failed || !s->result_open || s->server_done) break;
    if (!dbc->trips.empty()) {
      dbc->read_trips(s);
      continue;
    }
    if (s->for_update) fetch_now(s, static_cast<int>(std::min<SQLULEN>(size - got, kMaxFetchRows)));
    else dbc->send_fetch(s, std::max<int>(s->fetch_size, static_cast<int>(std::min<SQLULEN>(size, kMaxFetchRows))));
  }
  if (fetched) *fetched = got;
  if (status)
    for (SQLULEN r = got; r < size; ++r) status[r] = SQL_ROW_NOROW;
  if (got == 0) {
    s->current_chunk.reset();
    if (s->fetch_failed) return report_fetch_failure(s);
    s->diag.sqlcode = 100;
    s->diag.dbms_state = "02000";
    return SQL_NO_DATA;
  }
  return rc;
}

}  // namespace gvbcli
