/*
 * Runs a stored procedure's SQL through SPI and reports each outcome in DB2's terms instead of
 * letting PostgreSQL errors end the procedure. Statements and cursor steps clear the last outcome,
 * then do their work in a subtransaction of their own; an error raised there is undone and goes
 * through dari_record_outcome into the session and the SQLCA, except a cancel, which is raised
 * again. A unit is an outer subtransaction around several such steps. Commit and rollback are only
 * requests to the caller, made through settings. dari_session_begin comes first, and
 * dari_session_end or, after an error, dari_session_abandon comes last.
 */
#include "dari/dari_session.h"
#include "dari/dari_sqlstate.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The server's settings code writes these once dari_define_settings has handed it their addresses.
// A module that found the settings already defined keeps its own copies unused, so the current
// value is to be asked for by name.
bool commit_wanted_value = false;
bool rollback_wanted_value = false;
char* sqlca_value = nullptr;

void copy_message(dari_session* session, const char* message) {
  int32_t available = message ? static_cast<int32_t>(strnlen(message, sizeof session->message)) : 0;
  int32_t length = dari_utf8_clip(message, available, static_cast<int32_t>(sizeof session->message) - 1);
  if (length > 0) std::memcpy(session->message, message, static_cast<size_t>(length));
  session->message[length] = '\0';
}

// Parses a whole number; false when the text is not one or does not fit 32 bits.
bool parse_int32(const char* text, int32_t* value, bool* overflow) {
  // strtoll sets errno only on failure, so an old ERANGE would otherwise look like an overflow.
  // "2147483648" sets *overflow and ends as state 22003 in fetch_output; "12.5" stops at the point
  // and ends as 22P02.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  *overflow = errno == ERANGE || v < INT32_MIN || v > INT32_MAX;
  if (end == text || *end != '\0') return false;
  *value = static_cast<int32_t>(v);
  return !*overflow;
}

// Copies column `column` (1-based) of the row into one output host variable. Answers the
// PostgreSQL state of a failure, or nullptr. May raise a PostgreSQL error (output function).
const char* fetch_output(HeapTuple row, TupleDesc desc, int column, const dari_hostvar& out, dari_sqlca* sqlca) {
  char* text = SPI_getvalue(row, desc, column);
  if (!text) {
    // A null column leaves the host variable itself as it was; only the indicator tells.
    if (!out.ind) return "22002";  // NULL into a host variable without indicator
    *out.ind = DARI_IND_NULL;
    return nullptr;
  }
  if (out.ind) *out.ind = 0;
  switch (out.type) {
    case DARI_HOST_INT32: {
      bool overflow = false;
      int32_t value = 0;
      if (!parse_int32(text, &value, &overflow)) return overflow ? "22003" : "22P02";
      *static_cast<int32_t*>(out.data) = value;
      break;
    }
    case DARI_HOST_DOUBLE: {
      char* end = nullptr;
      double value = std::strtod(text, &end);
      if (end == text || *end != '\0') return "22P02";
      *static_cast<double*>(out.data) = value;
      break;
    }
    case DARI_HOST_STRING: {
      char* buffer = static_cast<char*>(out.data);
      int32_t full = static_cast<int32_t>(std::strlen(text));
      // One byte is kept for the terminator: "abcdef" into a buffer of 4 gives "abc", 6 in the
      // indicator and both warning flags.
      int32_t kept = dari_utf8_clip(text, full, out.size - 1);
      std::memcpy(buffer, text, static_cast<size_t>(kept));
      buffer[kept] = '\0';
      if (kept < full) {  // cut to fit: a warning, and the full length in the indicator
        if (out.ind) *out.ind = static_cast<int16_t>(full > INT16_MAX ? INT16_MAX : full);
        sqlca->sqlwarn[0] = 'W';
        sqlca->sqlwarn[1] = 'W';
      }
      break;
    }
  }
  pfree(text);
  return nullptr;
}

// The results for which zero processed rows count as "no row found". Any other statement without
// outputs, such as a DDL command, may report zero rows and still succeed.
bool changes_rows(int spi_result) {
  switch (spi_result) {
    case SPI_OK_INSERT:
    case SPI_OK_DELETE:
    case SPI_OK_UPDATE:
    case SPI_OK_INSERT_RETURNING:
    case SPI_OK_DELETE_RETURNING:
    case SPI_OK_UPDATE_RETURNING:
    case SPI_OK_MERGE:
      return true;
    default:
      return false;
  }
}

// Runs inside the statement's subtransaction: executes and reads the outcome.
void run_statement(dari_session* session, dari_sqlca* sqlca, const char* sql, int input_count, Oid* types,
                   Datum* values, const char* nulls, const dari_hostvar* outputs, int output_count) {
  // With outputs, two rows are enough to tell a single row from several, so execution stops there.
  // The false asks for a statement that is not read-only, which also sees the changes of the
  // procedure's earlier statements.
  int result = SPI_execute_with_args(sql, input_count, types, values, nulls, false, output_count > 0 ? 2 : 0);
  // SPI refuses some statements, a COMMIT for instance, by a negative result and not by an error.
  if (result < 0) {
    dari_record_outcome(session, sqlca, sql, input_count, "XX000", SPI_result_code_string(result));
    return;
  }
  uint64 processed = SPI_processed;
  sqlca->sqlerrd[2] = processed > INT32_MAX ? INT32_MAX : static_cast<int32_t>(processed);
  if (output_count > 0) {
    if (!SPI_tuptable || processed == 0) {
      dari_record_outcome(session, sqlca, sql, input_count, "02000", "No row was found for the statement.");
    } else if (processed > 1) {
      dari_record_outcome(session, sqlca, sql, input_count, "21000", "The result of a single-row query is more than one row.");
    } else if (SPI_tuptable->tupdesc->natts < output_count) {
      dari_record_outcome(session, sqlca, sql, input_count, "XX000", "The statement gives fewer columns than it has host variables.");
    } else {
      for (int i = 0; i < output_count; ++i) {
        const char* state = fetch_output(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, i + 1, outputs[i], sqlca);
        // Stops at the first column that fails; the host variables before it have been written
        // already.
        if (state) {
          dari_record_outcome(session, sqlca, sql, input_count, state, "A value of the row does not fit its host variable.");
          break;
        }
      }
    }
  } else if (changes_rows(result) && processed == 0) {
    dari_record_outcome(session, sqlca, sql, input_count, "02000", "No row was found for the statement.");
  }
  // The SPI connection stays open until the procedure ends, so rows not freed here would pile up
  // with each statement.
  if (SPI_tuptable) SPI_freetuptable(SPI_tuptable);
}

}  // namespace

// Fills the session first and the SQLCA from it, so both carry the same code, state and shortened
// message. The PostgreSQL state is kept beside the mapped one because dari_call raises its error
// with it. "No row found" comes through here too and sets failed like an error does.
void dari_record_outcome(dari_session* session, dari_sqlca* sqlca, const char* sql, int input_count,
                         const char* pg_sqlstate, const char* message) {
  std::memcpy(session->pg_sqlstate, pg_sqlstate, 5);
  session->pg_sqlstate[5] = '\0';
  session->native_code = dari_map_sqlstate(pg_sqlstate, sql, input_count, session->sqlstate);
  copy_message(session, message);
  session->failed = true;
  dari_sqlca_set(sqlca, session->native_code, session->sqlstate, session->message);
}

void dari_session_begin(dari_session* session) {
  std::memset(session, 0, sizeof *session);
  // Taken before SPI is connected, so what is allocated here, such as copied errors and cursor
  // texts, outlives SPI_finish.
  session->caller_context = CurrentMemoryContext;
}

void dari_session_end(dari_session* session) {
  // The unit goes before the connection: dari_unit_begin connects first, so the unit's
  // subtransaction lies inside the connection.
  if (session->in_unit) dari_unit_end(session, 0);
  if (session->connected) {
    SPI_finish();
    session->connected = false;
  }
  MemoryContextSwitchTo(session->caller_context);
}

// To be called from a PG_CATCH block only, and does not return. Without a unit the error simply
// travels on. With one, the error is copied out and the error state flushed before the rollback,
// and the copy is raised afterwards.
void dari_session_abandon(dari_session* session) {
  if (!session->in_unit) PG_RE_THROW();
  MemoryContextSwitchTo(session->caller_context);
  ErrorData* error = CopyErrorData();
  FlushErrorState();
  dari_unit_end(session, 0);
  MemoryContextSwitchTo(session->caller_context);
  ReThrowError(error);
}

namespace {

// Connects at the first statement, so a procedure without SQL never does. Callers do this before
// they begin a subtransaction, since a connection made inside one would end with it.
void connect_once(dari_session* session) {
  if (!session->connected) {
    if (SPI_connect() != SPI_OK_CONNECT) elog(ERROR, "stored procedure runtime: SPI_connect failed");
    session->connected = true;
  }
}

}  // namespace

dari_bound_inputs dari_bind_inputs(const dari_hostvar* inputs, int input_count) {
  dari_bound_inputs b;
  b.types = static_cast<Oid*>(palloc0(sizeof(Oid) * (input_count + 1)));
  b.values = static_cast<Datum*>(palloc0(sizeof(Datum) * (input_count + 1)));
  b.nulls = static_cast<char*>(palloc0(input_count + 1));
  for (int i = 0; i < input_count; ++i) {
    const dari_hostvar& in = inputs[i];
    // SPI marks a null with 'n' and a value with a blank. The data is read below even for a null,
    // so in.data must point to readable memory in either case.
    b.nulls[i] = in.ind && *in.ind < 0 ? 'n' : ' ';
    switch (in.type) {
      case DARI_HOST_INT32:
        b.types[i] = INT4OID;
        b.values[i] = Int32GetDatum(*static_cast<const int32_t*>(in.data));
        break;
      case DARI_HOST_DOUBLE:
        b.types[i] = FLOAT8OID;
        b.values[i] = Float8GetDatum(*static_cast<const double*>(in.data));
        break;
      case DARI_HOST_STRING: {
        const char* text = static_cast<const char*>(in.data);
        b.types[i] = TEXTOID;
        // The text is copied, so the host variable may change afterwards; a buffer without a
        // terminator ends at its size.
        b.values[i] = PointerGetDatum(cstring_to_text_with_len(text, static_cast<int>(strnlen(text, in.size))));
        break;
      }
    }
  }
  return b;
}

namespace {

void free_inputs(dari_bound_inputs& b) {
  pfree(b.types);
  pfree(b.values);
  pfree(b.nulls);
}

// Runs work in a subtransaction of its own: a failure undoes the work alone and is recorded
// as the outcome of sql; a cancelled query stops the procedure.
template <typename Work>
void in_subtransaction(dari_session* session, dari_sqlca* sqlca, const char* sql, int input_count, Work work) {
  // Beginning a subtransaction replaces the current memory context and resource owner, so both are
  // saved here and put back on either way out. An outcome that work records without raising, such
  // as no row found, ends in the release and not in a rollback.
  MemoryContext statement_context = CurrentMemoryContext;
  ResourceOwner owner = CurrentResourceOwner;
  BeginInternalSubTransaction(nullptr);
  MemoryContextSwitchTo(statement_context);
  PG_TRY();
  {
    work();
    ReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(statement_context);
    CurrentResourceOwner = owner;
  }
  PG_CATCH();
  {
    // The error is copied into a context that the rollback below leaves alone.
    MemoryContextSwitchTo(session->caller_context);
    ErrorData* error = CopyErrorData();
    FlushErrorState();
    RollbackAndReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(statement_context);
    CurrentResourceOwner = owner;
    // Checked after the rollback, so the error leaves with only the enclosing levels still open. A
    // statement timeout carries this code too.
    if (error->sqlerrcode == ERRCODE_QUERY_CANCELED) ReThrowError(error);
    dari_record_outcome(session, sqlca, sql, input_count, unpack_sql_state(error->sqlerrcode), error->message);
    FreeErrorData(error);
  }
  PG_END_TRY();
}

}  // namespace

// The text goes to SPI as it is, so its parameters are written $1, $2; only dari_cursor_prepare
// translates question marks.
extern "C" void dari_execute(dari_session* session, dari_sqlca* sqlca, const char* sql,
                             const dari_hostvar* inputs, int input_count,
                             const dari_hostvar* outputs, int output_count) {
  dari_sqlca_clear(sqlca);
  session->failed = false;
  connect_once(session);
  dari_bound_inputs b = dari_bind_inputs(inputs, input_count);
  in_subtransaction(session, sqlca, sql, input_count, [&] {
    run_statement(session, sqlca, sql, input_count, b.types, b.values, b.nulls, outputs, output_count);
  });
  free_inputs(b);
}

extern "C" void dari_cursor_prepare(dari_session* session, dari_sqlca* sqlca, dari_cursor* cursor, const char* text,
                                    const dari_host_type* input_types, int input_count) {
  dari_sqlca_clear(sqlca);
  session->failed = false;
  connect_once(session);
  // Forgets any earlier plan and portal, so a cursor must be closed before it is prepared again.
  // The plan stays null unless every step below succeeds, and dari_cursor_open refuses a cursor
  // without one.
  std::memset(cursor, 0, sizeof *cursor);
  std::string translated = dari_dynamic_sql(text);
  // The text lives as long as the call: the diagnostics of later steps name it.
  cursor->sql = MemoryContextStrdup(session->caller_context, translated.c_str());
  cursor->input_count = input_count;
  Oid* types = static_cast<Oid*>(palloc0(sizeof(Oid) * (input_count + 1)));
  for (int i = 0; i < input_count; ++i)
    types[i] = input_types[i] == DARI_HOST_INT32 ? INT4OID : input_types[i] == DARI_HOST_DOUBLE ? FLOAT8OID : TEXTOID;
  in_subtransaction(session, sqlca, cursor->sql, input_count, [&] {
    SPIPlanPtr plan = SPI_prepare(cursor->sql, input_count, types);
    if (!plan) {
      dari_record_outcome(session, sqlca, cursor->sql, input_count, "XX000", SPI_result_code_string(SPI_result));
      return;
    }
    if (!SPI_is_cursor_plan(plan)) {
      dari_record_outcome(session, sqlca, cursor->sql, input_count, "24000", "The statement of a cursor is not a query.");
      return;
    }
    cursor->plan = plan;
  });
  pfree(types);
}

extern "C" void dari_cursor_open(dari_session* session, dari_sqlca* sqlca, dari_cursor* cursor,
                                 const dari_hostvar* inputs, int input_count) {
  dari_sqlca_clear(sqlca);
  session->failed = false;
  const char* sql = cursor->sql ? cursor->sql : "";
  if (!cursor->plan || cursor->portal || input_count != cursor->input_count) {
    dari_record_outcome(session, sqlca, sql, input_count, "24000",
                   cursor->portal ? "The cursor is open already." : "The cursor is not prepared.");
    return;
  }
  dari_bound_inputs b = dari_bind_inputs(inputs, input_count);
  in_subtransaction(session, sqlca, sql, input_count, [&] {
    // No types are passed, so the inputs must have the host types given at the prepare. The portal
    // is opened read-only, which refuses a statement that writes, and passes to the enclosing
    // level when the subtransaction is released, where later fetches find it.
    Portal portal = SPI_cursor_open(nullptr, static_cast<SPIPlanPtr>(cursor->plan), b.values, b.nulls, true);
    cursor->portal = portal;
  });
  free_inputs(b);
}

extern "C" void dari_cursor_fetch(dari_session* session, dari_sqlca* sqlca, dari_cursor* cursor,
                                  const dari_hostvar* outputs, int output_count) {
  dari_sqlca_clear(sqlca);
  session->failed = false;
  const char* sql = cursor->sql ? cursor->sql : "";
  if (!cursor->portal) {
    dari_record_outcome(session, sqlca, sql, 0, "24000", "The cursor is not open.");
    return;
  }
  in_subtransaction(session, sqlca, sql, cursor->input_count, [&] {
    SPI_cursor_fetch(static_cast<Portal>(cursor->portal), true, 1);
    if (!SPI_tuptable || SPI_processed == 0) {
      dari_record_outcome(session, sqlca, sql, cursor->input_count, "02000", "No row was found for the FETCH.");
    } else if (SPI_tuptable->tupdesc->natts < output_count) {
      dari_record_outcome(session, sqlca, sql, cursor->input_count, "XX000",
                     "The statement gives fewer columns than it has host variables.");
    } else {
      sqlca->sqlerrd[2] = 1;
      for (int i = 0; i < output_count; ++i) {
        const char* state = fetch_output(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, i + 1, outputs[i], sqlca);
        if (state) {
          dari_record_outcome(session, sqlca, sql, cursor->input_count, state,
                         "A value of the row does not fit its host variable.");
          break;
        }
      }
    }
    if (SPI_tuptable) SPI_freetuptable(SPI_tuptable);
  });
}

extern "C" void dari_cursor_close(dari_session* session, dari_sqlca* sqlca, dari_cursor* cursor) {
  dari_sqlca_clear(sqlca);
  session->failed = false;
  if (!cursor->portal) return;
  Portal portal = static_cast<Portal>(cursor->portal);
  // Cleared before the close, so a close that fails is not tried again on the same portal. The
  // plan stays, and the cursor can be opened again with new inputs.
  cursor->portal = nullptr;
  in_subtransaction(session, sqlca, cursor->sql ? cursor->sql : "", cursor->input_count,
                    [&] { SPI_cursor_close(portal); });
}

extern "C" void dari_unit_begin(dari_session* session) {
  // Units do not nest: a second begin joins the open unit, and the first end closes it for both.
  if (session->in_unit) return;
  connect_once(session);
  MemoryContext context = CurrentMemoryContext;
  session->unit_owner = CurrentResourceOwner;
  BeginInternalSubTransaction(nullptr);
  MemoryContextSwitchTo(context);
  session->in_unit = true;
}

extern "C" void dari_unit_end(dari_session* session, int keep) {
  if (!session->in_unit) return;
  // Cleared before the subtransaction ends, so that an error raised while ending it does not make
  // dari_session_abandon end it a second time.
  session->in_unit = false;
  MemoryContext context = CurrentMemoryContext;
  if (keep) ReleaseCurrentSubTransaction();
  else RollbackAndReleaseCurrentSubTransaction();
  MemoryContextSwitchTo(context);
  CurrentResourceOwner = session->unit_owner;
}

extern "C" void dari_rollback(dari_session* session, dari_sqlca* sqlca) {
  // The procedure's SQLCA and diagnostics keep the failure it reports.
  (void)session;
  (void)sqlca;
  // Undoes nothing by itself: the caller reads the setting and does the rollback.
  set_config_option(DARI_ROLLBACK_WANTED_SETTING, "on", PGC_SUSET, PGC_S_SESSION, GUC_ACTION_LOCAL, true, 0, false);
}

extern "C" int dari_get_diag(const dari_session* session, char sqlstate[6], int32_t* native_code,
                             char* message, int32_t message_size) {
  // Only the last runtime call counts, since each statement resets failed. Any of the output
  // pointers may be null.
  if (!session->failed) return DARI_SQLCODE_NOT_FOUND;
  if (sqlstate) std::memcpy(sqlstate, session->sqlstate, 6);
  if (native_code) *native_code = session->native_code;
  if (message && message_size > 0) {
    int32_t available = static_cast<int32_t>(std::strlen(session->message));
    int32_t length = dari_utf8_clip(session->message, available, message_size - 1);
    std::memcpy(message, session->message, static_cast<size_t>(length));
    message[length] = '\0';
  }
  return 0;
}

// Commits nothing itself; the changes stay in the caller's transaction until the caller acts on
// the setting.
extern "C" void dari_commit(dari_session* session, dari_sqlca* sqlca) {
  // SET LOCAL semantics: the value goes back to off when the transaction ends, and the
  // server reports each change to the client with the statement's result.
  set_config_option(DARI_COMMIT_WANTED_SETTING, "on", PGC_SUSET, PGC_S_SESSION, GUC_ACTION_LOCAL, true, 0, false);
  dari_sqlca_clear(sqlca);
  session->failed = false;
}

extern "C" void dari_define_settings(void) {
  // Several of our modules link this runtime; the first one loaded defines the settings.
  auto undefined = [](const char* name) {
    // Zero means the name is unknown, as the settings defined below all carry flags. A placeholder
    // is a value given before the module was loaded, and defining the setting replaces it;
    // defining a real one twice would raise an error.
    int flags = GetConfigOptionFlags(name, true);
    return flags == 0 || (flags & GUC_CUSTOM_PLACEHOLDER) != 0;
  };
  if (undefined(DARI_COMMIT_WANTED_SETTING)) {
    DefineCustomBoolVariable(DARI_COMMIT_WANTED_SETTING,
                             "on when a stored procedure asks its caller to commit the transaction", nullptr,
                             &commit_wanted_value, false, PGC_SUSET, GUC_REPORT | GUC_NOT_IN_SAMPLE, nullptr,
                             nullptr, nullptr);
  }
  if (undefined(DARI_ROLLBACK_WANTED_SETTING)) {
    DefineCustomBoolVariable(DARI_ROLLBACK_WANTED_SETTING,
                             "on when a stored procedure asks its caller to roll the transaction back", nullptr,
                             &rollback_wanted_value, false, PGC_SUSET, GUC_REPORT | GUC_NOT_IN_SAMPLE, nullptr,
                             nullptr, nullptr);
  }
  if (undefined(DARI_SQLCA_SETTING)) {
    DefineCustomStringVariable(DARI_SQLCA_SETTING,
                               "SQLCODE and SQLSTATE that the last stored procedure of the transaction handed back",
                               nullptr, &sqlca_value, "", PGC_SUSET, GUC_REPORT | GUC_NOT_IN_SAMPLE, nullptr,
                               nullptr, nullptr);
  }
}
