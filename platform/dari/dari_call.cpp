/*
 * Carries a PostgreSQL CALL through a procedure that follows DB2's calling convention. dari_call
 * first checks the SQL declaration against the signature, because the argument reads after it go
 * by the signature alone. It then builds an SQLDA with one entry per parameter, runs the entry
 * point inside a runtime session and a settings level of its own, closes both, reports the SQLCA
 * and turns the OUT entries into the result row. Signature, SQLDA entries and indicators share one
 * index, while arguments and result columns are counted separately.
 */
#include "dari/dari_call.h"

#include "dari/dari_session.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Types are compared exactly, without casts, since fill_in_entry reads the argument in that one
// representation: a bigint declared for a DARI_INTEGER is refused rather than read as four bytes.
bool accepts(int16_t type, Oid declared) {
  switch (type) {
    case DARI_INTEGER:
      return declared == INT4OID;
    case DARI_FLOAT:
      return declared == FLOAT8OID;
    case DARI_VARCHAR:
    case DARI_CSTRING:
      return declared == VARCHAROID || declared == TEXTOID;
    case DARI_CHAR:
      return declared == BPCHAROID || declared == VARCHAROID || declared == TEXTOID;
    case DARI_TIMESTAMP:
      return declared == TIMESTAMPOID;
    default:
      return false;
  }
}

[[noreturn]] void refuse_declaration(const dari_signature* signature, const char* what) {
  ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                  errmsg("procedure %s is declared with %s that its library entry does not take", signature->name,
                         what)));
  pg_unreachable();
}

// Checks the declaration of the called procedure against the signature; answers the
// result row's descriptor (null without OUT parameters).
TupleDesc check_declaration(FunctionCallInfo fcinfo, const dari_signature* signature, int in_count, int out_count) {
  Oid* declared = nullptr;
  int declared_count = 0;
  get_func_signature(fcinfo->flinfo->fn_oid, &declared, &declared_count);
  if (PG_NARGS() != in_count || declared_count != in_count) refuse_declaration(signature, "a number of IN parameters");
  // Counts IN parameters only: for a signature of IN, OUT, IN the third parameter is compared with
  // declared[1]. The count check above keeps the index within the array.
  int position = 0;
  for (int k = 0; k < signature->count; ++k) {
    if (signature->params[k].mode != DARI_IN) continue;
    if (!accepts(signature->params[k].type, declared[position++])) refuse_declaration(signature, "an IN parameter type");
  }
  Oid result_type = InvalidOid;
  TupleDesc result = nullptr;
  TypeFuncClass kind = get_call_result_type(fcinfo, &result_type, &result);
  if (out_count == 0) {
    if (result_type != VOIDOID) refuse_declaration(signature, "OUT parameters");
    return nullptr;
  }
  if (kind != TYPEFUNC_COMPOSITE || result->natts != out_count) refuse_declaration(signature, "a number of OUT parameters");
  position = 0;
  for (int k = 0; k < signature->count; ++k) {
    if (signature->params[k].mode != DARI_OUT) continue;
    if (!accepts(signature->params[k].type, TupleDescAttr(result, position++)->atttypid))
      refuse_declaration(signature, "an OUT parameter type");
  }
  // Registers the row type, so that readers of the composite value made from it can look up its
  // columns.
  return BlessTupleDesc(result);
}

// DB2's text of a timestamp: yyyy-mm-dd-hh.mm.ss.nnnnnn.
constexpr int kTimestampLength = 26;

// Needs kTimestampLength + 1 bytes in out. 07:08:09.5 on 5 March 2024 gives
// 2024-03-05-07.08.09.500000; infinity gives an empty text.
void timestamp_text(Timestamp value, char* out) {
  struct pg_tm tm;
  fsec_t fraction = 0;
  if (TIMESTAMP_NOT_FINITE(value) || timestamp2tm(value, nullptr, &tm, &fraction, nullptr, nullptr) != 0) {
    out[0] = '\0';
    return;
  }
  std::snprintf(out, kTimestampLength + 1, "%04d-%02d-%02d-%02d.%02d.%02d.%06d", tm.tm_year, tm.tm_mon, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(fraction));
}

// Bytes to allocate for an entry's data, which can exceed its sqllen: for a length of 10 a VARCHAR
// takes 12 (two-byte length in front), a C string 11 (terminator) and a CHAR 10.
int32_t data_size(const dari_param& param) {
  switch (param.type) {
    case DARI_INTEGER:
      return 4;
    case DARI_FLOAT:
      return 8;
    case DARI_VARCHAR:
      return 2 + param.length;
    case DARI_CSTRING:
      return param.length + 1;
    case DARI_TIMESTAMP:
      return kTimestampLength + 1;
    default:  // DARI_CHAR
      return param.length;
  }
}

// Fills one IN entry from argument `arg`, as DB2 hands it to the procedure: a VARCHAR with
// its full length (the procedure cuts it to the declared length), a CHAR padded or cut to
// the declared length, a C string cut to it.
void fill_in_entry(FunctionCallInfo fcinfo, int arg, const dari_param& param, dari_sqlvar* var) {
  // A null argument still gets a zeroed buffer (blanks for a CHAR), so a procedure that reads the
  // data without looking at the indicator finds zero or an empty value.
  if (PG_ARGISNULL(arg)) {
    *var->sqlind = DARI_IND_NULL;
    var->sqldata = static_cast<char*>(palloc0(data_size(param)));
    if (param.type == DARI_CHAR) std::memset(var->sqldata, ' ', param.length);
    return;
  }
  *var->sqlind = 0;
  switch (param.type) {
    case DARI_INTEGER: {
      int32_t value = PG_GETARG_INT32(arg);
      var->sqldata = static_cast<char*>(palloc(4));
      std::memcpy(var->sqldata, &value, 4);
      return;
    }
    case DARI_FLOAT: {
      double value = PG_GETARG_FLOAT8(arg);
      var->sqldata = static_cast<char*>(palloc(8));
      std::memcpy(var->sqldata, &value, 8);
      return;
    }
    case DARI_TIMESTAMP:
      var->sqldata = static_cast<char*>(palloc0(data_size(param)));
      timestamp_text(PG_GETARG_TIMESTAMP(arg), var->sqldata);
      return;
    default:
      break;
  }
  text* value = PG_GETARG_TEXT_PP(arg);
  const char* bytes = VARDATA_ANY(value);
  int32_t length = static_cast<int32_t>(VARSIZE_ANY_EXHDR(value));
  if (param.type == DARI_VARCHAR) {
    // The buffer is sized from the value, not by data_size: 300 bytes for a declared length of 10
    // are stored with length 300 in 302 bytes, while sqllen says 10. The cap is what the signed
    // two-byte length can hold.
    int16_t stored = static_cast<int16_t>(dari_utf8_clip(bytes, length, INT16_MAX));
    var->sqldata = static_cast<char*>(palloc(2 + stored));
    std::memcpy(var->sqldata, &stored, 2);
    std::memcpy(var->sqldata + 2, bytes, stored);
    return;
  }
  int32_t kept = dari_utf8_clip(bytes, length, param.length);
  var->sqldata = static_cast<char*>(palloc0(data_size(param)));
  std::memcpy(var->sqldata, bytes, kept);
  if (param.type == DARI_CHAR) std::memset(var->sqldata + kept, ' ', param.length - kept);
}

Datum out_value(const dari_param& param, const dari_sqlvar& var) {
  switch (param.type) {
    case DARI_INTEGER: {
      int32_t value;
      std::memcpy(&value, var.sqldata, 4);
      return Int32GetDatum(value);
    }
    case DARI_FLOAT: {
      double value;
      std::memcpy(&value, var.sqldata, 8);
      return Float8GetDatum(value);
    }
    default:
      break;
  }
  const char* bytes = var.sqldata;
  int32_t length = param.length;
  if (param.type == DARI_VARCHAR) {
    int16_t stored;
    std::memcpy(&stored, var.sqldata, 2);
    bytes += 2;
    // The procedure wrote this length, so it is held to the declared range before the bytes are
    // read: for a length of 10, 300 counts as 10 and -1 as 0.
    length = stored < 0 ? 0 : (stored > param.length ? param.length : stored);
  } else if (param.type == DARI_CSTRING) {
    length = static_cast<int32_t>(strnlen(bytes, param.length));
  }
  // Raises an error for bytes that are not valid in the database encoding, a zero byte included,
  // before they can become a text value.
  pg_verifymbstr(bytes, length, false);
  return PointerGetDatum(cstring_to_text_with_len(bytes, length));
}

void report_sqlca(const dari_sqlca& sqlca) {
  char value[32];
  std::snprintf(value, sizeof value, "%d,%.5s", sqlca.sqlcode, sqlca.sqlstate);
  set_config_option(DARI_SQLCA_SETTING, value, PGC_SUSET, PGC_S_SESSION, GUC_ACTION_LOCAL, true, 0, false);
}

}  // namespace

Datum dari_call(FunctionCallInfo fcinfo, const dari_signature* signature, dari_entry entry) {
  // Set once, before the PG_TRY below: a longjmp out of the procedure cannot leave them stale.
  const int out_count = static_cast<int>(std::count_if(signature->params, signature->params + signature->count,
                                                       [](const dari_param& p) { return p.mode != DARI_IN; }));
  const int in_count = signature->count - out_count;
  TupleDesc result = check_declaration(fcinfo, signature, in_count, out_count);

  dari_sqlda sqlda;
  sqlda.sqld = static_cast<int16_t>(signature->count);
  // The entries and their data are allocated before the session connects to SPI, in the context of
  // the CALL, so the OUT data can still be read once dari_session_end has closed the connection.
  sqlda.sqlvar = static_cast<dari_sqlvar*>(palloc0(sizeof(dari_sqlvar) * (signature->count + 1)));
  int16_t* indicators = static_cast<int16_t*>(palloc0(sizeof(int16_t) * (signature->count + 1)));
  int arg = 0;
  for (int k = 0; k < signature->count; ++k) {
    const dari_param& param = signature->params[k];
    dari_sqlvar* var = &sqlda.sqlvar[k];
    var->sqltype = static_cast<int16_t>(param.type + 1);
    var->sqllen = param.type == DARI_INTEGER ? 4 : param.type == DARI_FLOAT ? 8
                : param.type == DARI_TIMESTAMP ? kTimestampLength : param.length;
    var->sqlind = &indicators[k];
    if (param.mode == DARI_IN) {
      fill_in_entry(fcinfo, arg++, param, var);
    } else {
      // An OUT parameter starts as null, so one the procedure never sets reaches the caller as
      // NULL.
      indicators[k] = DARI_IND_NULL;
      var->sqldata = static_cast<char*>(palloc0(data_size(param)));
    }
  }

  dari_sqlca sqlca;
  dari_sqlca_clear(&sqlca);
  dari_session session;
  dari_session_begin(&session);
  // Like a SECURITY DEFINER routine with its own search_path: the procedures name their
  // tables with their schema, and nothing of the caller's path reaches their statements.
  int guc_level = NewGUCNestLevel();
  set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0, false);
  PG_TRY();
  {
    entry(&session, nullptr, &sqlda, &sqlca);
  }
  PG_CATCH();
  {
    // A cancel (or any error the runtime raises again) ends the procedure: its open unit
    // is undone here, or the caller's session would be left inside it.
    dari_session_abandon(&session);
  }
  PG_END_TRY();
  // Reached only when the procedure returned, since dari_session_abandon leaves by an error on
  // both its paths.
  dari_session_end(&session);
  // The search_path was set with GUC_ACTION_SAVE and goes back here. Settings the runtime made
  // with GUC_ACTION_LOCAL, such as the request for a commit, pass to the enclosing level and last
  // until the transaction ends.
  AtEOXact_GUC(true, guc_level);

  report_sqlca(sqlca);
  if (signature->report == DARI_REPORT_SQLCA && sqlca.sqlcode < 0) {
    // The session's failure is that of the last runtime call. When the procedure itself put a
    // negative SQLCODE in the SQLCA after a statement that went well, there is no PostgreSQL state
    // to pass on.
    const char* state = session.failed ? session.pg_sqlstate : "XX000";
    ereport(ERROR, (errcode(MAKE_SQLSTATE(state[0], state[1], state[2], state[3], state[4])),
                    errmsg_internal("%s", session.failed ? session.message : "stored procedure failed"),
                    errdetail_internal("SQLCODE %d, SQLSTATE %.5s", sqlca.sqlcode, sqlca.sqlstate)));
  }
  if (!result) PG_RETURN_VOID();

  Datum* values = static_cast<Datum*>(palloc0(sizeof(Datum) * out_count));
  bool* nulls = static_cast<bool*>(palloc0(sizeof(bool) * out_count));
  int column = 0;
  for (int k = 0; k < signature->count; ++k) {
    const dari_param& param = signature->params[k];
    if (param.mode != DARI_OUT) continue;
    // A negative indicator means null, and the data is then not read.
    nulls[column] = indicators[k] < 0;
    if (!nulls[column]) values[column] = out_value(param, sqlda.sqlvar[k]);
    ++column;
  }
  return HeapTupleGetDatum(heap_form_tuple(result, values, nulls));
}
