// Layer extents (aggregates of the spatial type's bound attributes, never read shapes), the
// merge of a stream's running extent, and system-unit envelopes for area locks.
#include "svrsys/layer/layer_extent.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_stats.h"
#include "system/gvb_status.h"
#include "system/gvs_shape_errors.h"

namespace {

constexpr int kNoMemory = GVB_SERVER_NO_MEMORY;
// Start value for widening: each minimum lies at the int32 maximum and each maximum at 0, so the
// first envelope with non-negative coordinates replaces all four numbers.
constexpr int32_t kEmptySystem[4] = {2147483647, 2147483647, 0, 0};

// One statement of the process connection, dropped in every case.
struct Statement {
  SQLHSTMT handle = nullptr;
  // Runs on every return path. In "return failure(&s.handle, ...)" the call is evaluated before
  // this destructor, so the diagnostics are read while the statement still exists.
  ~Statement() { db_free_stmt(&handle); }
};

// The test is strict, so a single point such as 5, 5, 5, 5 is not empty, and neither is 0, 0, 0,
// 0.
bool empty(const GV_ENVELOPE& e) { return e.minx > e.maxx || e.miny > e.maxy; }

// Must run before an extent query: run_extent leaves a value alone when its aggregate is NULL, so
// a query that matches no shape hands this preset back and empty() recognises it. That relies on
// the preset minimum lying above the 0.0 maximum.
void preset(GV_ENVELOPE* envelope, double* zmin, double* zmax) {
  *envelope = GV_ENVELOPE{DB_EXTENT_EMPTY_MIN, DB_EXTENT_EMPTY_MIN, 0.0, 0.0};
  if (zmin) *zmin = 0.0;
  if (zmax) *zmax = 0.0;
}

// The status of a failed extent statement: -20 missing table, -42 (text printed) for a missing
// column or bad syntax, else -51 with the instance's extended error.
int failure(SQLHSTMT* handle, int rc, const char* function, const char* text) {
  DB_CLI_ERROR record = db_get_diag_rec(handle, rc);
  int mapped = db_status_of_diag(&record,
                                 DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING | DB_DIAG_ODBC_SYNTAX | DB_DIAG_SYNTAX, 0);
  if (mapped == -37) return DB_EXTENT_TABLE_MISSING;
  if (mapped != 0) {
    std::printf("%s() SQL Error(%s).\n", function, text);
    std::fflush(stdout);
    return DB_EXTENT_INVALID_SQL;
  }
  db_set_instance_xerr(record);
  std::printf("%s() Error(%d).\n", function, rc);
  return GVB_DBMS_ERROR;
}

// Runs an extent query of six doubles (or four for the whole layer) with an optional key.
int run_extent(const char* text, double* values, int count, const int32_t* key, const char* function) {
  Statement s;
  // rc carries the outcome from step to step. Each later call runs only while it is a success, so
  // the code that reaches failure() belongs to the step that failed.
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &s.handle);
  if (SQL_SUCCEEDED(rc)) rc = SQLPrepare(s.handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
  // ODBC reads a bound parameter at SQLExecute, not at the bind, so this copy has to live in the
  // function's scope rather than in the block that binds it.
  SQLINTEGER parameter = key ? *key : 0;
  if (SQL_SUCCEEDED(rc) && key)
    rc = SQLBindParameter(s.handle, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &parameter, 0, nullptr);
  // The arrays hold six entries, which is the upper limit for count. Fetching into them instead of
  // into values keeps the caller's numbers intact when the statement fails.
  double fetched[6] = {};
  SQLLEN indicators[6] = {};
  for (int i = 0; i < count && SQL_SUCCEEDED(rc); ++i)
    rc = SQLBindCol(s.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_C_DOUBLE, &fetched[i], 0, &indicators[i]);
  if (SQL_SUCCEEDED(rc)) rc = SQLExecute(s.handle);
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(s.handle);
  // No row counts as success and leaves values as the caller set them, so the caller sees its own
  // preset.
  if (rc == SQL_NO_DATA) {
    std::printf("DB_exec_get_envelope() Error fetching. (%d)\n", rc);
    return 0;
  }
  if (!SQL_SUCCEEDED(rc)) return failure(&s.handle, rc, function, text);
  // An aggregate over no rows is NULL and leaves the preset value in place.
  for (int i = 0; i < count; ++i)
    if (indicators[i] != SQL_NULL_DATA) values[i] = fetched[i];
  return 0;
}

// Ends each FROM entry with exactly two characters, ", ", which db_make_envelope_sql cuts off once
// after the last entry.
void append_item(std::string& from, const std::string& item) {
  from += item;
  from += ", ";
}

std::string current_user() {
  char user[130] = "";
  db_get_current_user(user);
  return user;
}

// A construct of one table and a where clause over owned strings.
struct OneTable {
  std::string table, where;
  char* tables[1]{};
  GV_SQL_CONSTRUCT construct{};
  // The construct points into this object's own strings and array. A copy would carry pointers
  // into the source object, so use it in place and keep it alive until the call that reads the
  // construct returns.
  OneTable(std::string t, std::string w) : table(std::move(t)), where(std::move(w)) {
    tables[0] = table.data();
    construct.num_tables = 1;
    construct.tables = tables;
    construct.where_clause = where.data();
  }
};

// Converts plane coordinates (doubles) to the integer system units of the layer's coordinate
// reference. On failure out is not written and the shape error is returned as a server status.
int to_system(const LAYER* layer, const GV_ENVELOPE& e, int32_t out[4]) {
  GmPlaneEnvelope plane{e.minx, e.miny, e.maxx, e.maxy};
  GmEnvelope system{};
  int rc = GmsEnvelopeToSystem(layer->coordref, &plane, &system);
  if (rc != 0) return GVS_map_shape_error_to_gvb(rc);
  out[0] = system.minx;
  out[1] = system.miny;
  out[2] = system.maxx;
  out[3] = system.maxy;
  return 0;
}

// Grows out to the union of both envelopes, each side on its own: 10, 10, 20, 20 widened by 5, 12,
// 18, 30 gives 5, 10, 20, 30. out must already hold an envelope or kEmptySystem.
void widen(int32_t out[4], const GmEnvelope& e) {
  if (e.minx < out[0]) out[0] = e.minx;
  if (e.miny < out[1]) out[1] = e.miny;
  if (e.maxx > out[2]) out[2] = e.maxx;
  if (e.maxy > out[3]) out[3] = e.maxy;
}

void widen(int32_t out[4], const int32_t e[4]) { widen(out, GmEnvelope{e[0], e[1], e[2], e[3]}); }

// The position of the shape among the written columns: the write part's spatial column, or the
// last column of code 8 of its definitions (-1: none).
int shape_column(DB_STREAM* stream, bool last_of_code) {
  const DB_STREAM_WRITE* w = stream->write;
  if (!w) return -1;
  if (!last_of_code) return w->shape_index;
  int index = -1;
  // The loop does not stop at the first match, so a later shape column replaces an earlier one.
  // Without definitions it ends at once and the result stays -1.
  for (int i = 0; w->definitions && i < w->column_count; ++i)
    if (w->definitions[i].column_type == SB_COLUMN_SHAPE) index = i;
  return index;
}

// The row's shape, or null when it is NULL.
GmShape* row_shape(const int16_t* null_flags, void** values, int index) {
  // A missing null_flags array means that no column is NULL. The value pointer may itself be null,
  // and callers then treat the row as having no shape.
  if (index < 0 || !values || (null_flags && null_flags[index] == 1)) return nullptr;
  return static_cast<GmShape*>(values[index]);
}

// A shape's own envelope in system units (computed from its points when not kept yet).
int shape_envelope(GmShape* shape, GmEnvelope* out) {
  // The kept envelope is used when its flag is set. Otherwise GmsNvelop computes it into the shape
  // itself, which is why the shape is not const. A shape without points keeps whatever envelope it
  // carries.
  if (!(shape->calc_flags & GM_CALC_EXTENT) && shape->pts && shape->numofpts > 0) {
    int rc = GmsNvelop(shape);
    if (rc != 0) return GVS_map_shape_error_to_gvb(rc);
  }
  *out = shape->envelope;
  return 0;
}

void copy_envelope(int32_t out[4], const GmEnvelope& e) {
  out[0] = e.minx;
  out[1] = e.miny;
  out[2] = e.maxx;
  out[3] = e.maxy;
}

}  // namespace

extern "C" {

// Runs a query of four aggregates, xmin, ymin, xmax, ymax in that order. *envelope is written only
// after a successful fetch; a failure or a missing row leaves it as it was. Unlike run_extent, it
// turns NULL aggregates into zeros, so empty() does not recognise the result for a table without
// shapes.
int DB_spix_get_envelope(const char* text, GV_ENVELOPE* envelope) {
  double values[4] = {};
  Statement s;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &s.handle);
  if (SQL_SUCCEEDED(rc)) rc = SQLPrepare(s.handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
  SQLLEN indicators[4] = {};
  for (int i = 0; i < 4 && SQL_SUCCEEDED(rc); ++i)
    rc = SQLBindCol(s.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_C_DOUBLE, &values[i], 0, &indicators[i]);
  if (SQL_SUCCEEDED(rc)) rc = SQLExecute(s.handle);
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(s.handle);
  if (rc == SQL_NO_DATA) {
    std::printf("DB_exec_get_envelope() Error fetching. (%d)\n", rc);
    return 0;
  }
  if (!SQL_SUCCEEDED(rc)) {
    DB_CLI_ERROR record = db_get_diag_rec(&s.handle, rc);
    int mapped = db_status_of_diag(&record,
                                   DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING | DB_DIAG_ODBC_SYNTAX | DB_DIAG_SYNTAX, 0);
    if (mapped == -37) return DB_EXTENT_TABLE_MISSING;
    if (mapped != 0) return DB_EXTENT_INVALID_SQL;
    db_set_instance_xerr(record);
    std::printf("DB_spix_get_envelope()  Error(%d).\n", rc);
    return GVB_DBMS_ERROR;
  }
  // A table without shapes gives 0, 0, 0, 0.
  for (int i = 0; i < 4; ++i)
    if (indicators[i] == SQL_NULL_DATA) values[i] = 0.0;
  *envelope = GV_ENVELOPE{values[0], values[1], values[2], values[3]};
  return 0;
}

// Reads the extent of the whole base table, with no where clause and no state. The z range is not
// queried and comes back as 0 to 0, even when the lookup fails. The names in the SQL come from the
// looked-up layer record, of which the caller's layer supplies just the id.
int db_layer_full_envelope(DB_INSTANCE* instance, DB_STREAM* stream, LAYER* layer, GV_ENVELOPE* envelope,
                           double* zmin, double* zmax) {
  if (zmin) *zmin = 0.0;
  if (zmax) *zmax = 0.0;
  LAYER* l = nullptr;
  if (int status = DB_layer_get_info(instance, stream, layer->layer_id, &l)) return status;
  char table[300];
  db_make_owner_table_name(l, table);
  const std::string c = l->spatial_column;
  std::string text = "SELECT min(" + c + "..Xmin),min(" + c + "..Ymin),max(" + c + "..Xmax),max(" + c +
                     "..Ymax) FROM " + table + " ";
  return DB_spix_get_envelope(text.c_str(), envelope);
}

// Builds one SELECT of six aggregates: the log file's row ids first in the FROM list, then the
// construct's other tables, then the layer's table, followed by the where clause and the log file
// join. On success *text is a malloc block that the caller frees; on failure it is null.
int db_make_envelope_sql(DB_INSTANCE* instance, const LAYER* layer, const GV_SQL_CONSTRUCT* construct,
                         const DB_STATE_QUERY* state, const LOGFILE* logfile, char** text) {
  *text = nullptr;
  // The layer's names are spliced into the SQL as text, so they are checked before anything is
  // built.
  if (int status = db_check_layer_names(layer)) return status;
  const std::string user = current_user();
  // A state query of kind 0 is treated like no state at all: the tables are then read directly.
  const bool versioned = state && state->kind != 0;
  std::string from;
  if (logfile) {
    char database[32], owner[32], name[160];
    db_parse_table_name(instance, logfile->logfile_name, user.c_str(), database, owner, name);
    // The second argument follows flag 4 because the join at the end uses the registration's own
    // row id column only when that flag is clear, and GV_ROW_ID otherwise.
    if (db_check_sql_names({owner}) || db_check_registration_names(&logfile->registration, !(logfile->flags & 4)))
      return DB_NOT_AN_IDENTIFIER;
    char data_table[300];
    db_make_logfile_data_table_name(nullptr, owner, data_table);
    char piece[900];
    // LF_ is the alias that the join condition at the end names. The id filter picks this log
    // file's rows out of a data table selected by owner.
    std::snprintf(piece, sizeof piece, " (SELECT DISTINCT gvb_row_id FROM %s WHERE %s.logfile_data_id = %d) LF_",
                  data_table, data_table, logfile->logfile_data_id);
    append_item(from, piece);
  }
  // The layer's own entry in the construct, when it is there.
  int layer_entry = -1;
  const int tables = construct ? construct->num_tables : 0;
  for (int i = 0; i < tables; ++i) {
    const char* t = construct->tables[i];
    // The layer's table is held back so that it can be added last under a known qualifier. The
    // first matching position is remembered, because it is also the index of the layer's entry in
    // the state's tables; further matches are dropped.
    if (db_table_name_matches(instance, t, layer->database_name, layer->owner, layer->table_name)) {
      if (layer_entry < 0) layer_entry = i;
      continue;
    }
    // The state's tables run parallel to the construct's, so the same index serves both and must
    // stay below table_count. An entry with registration id 0 has no versioned form and is listed
    // as a plain table.
    if (versioned && i < state->table_count && state->tables[i].registration_id != 0) {
      char* sub = nullptr;
      int status = db_sql_generate_state_query(instance, state, t, user.c_str(), i, 0, &sub, nullptr, nullptr);
      if (status != 0) {
        std::free(sub);
        return status;
      }
      // The derived table is followed by "," and " ", the same two characters append_item writes,
      // so the final trim fits either kind of entry.
      from += sub;
      from += ",";
      std::free(sub);
      from += " ";
    } else {
      std::string name, alias;
      // The split serves as a check here: a table text that cannot be split ends the build, while
      // the entry itself goes into the list as written, alias included.
      if (int status = db_split_table_alias(instance, t, &name, &alias)) return status;
      append_item(from, t);
    }
  }
  // The layer's table last; with a state it is its derived table, which the select list names
  // by its alias (the owner-qualified name would not resolve).
  std::string qualifier = std::string(layer->owner) + "." + layer->table_name;
  if (versioned && layer_entry >= 0 && layer_entry < state->table_count &&
      state->tables[layer_entry].registration_id != 0) {
    char* sub = nullptr;
    int status = db_sql_generate_state_query(instance, state, construct->tables[layer_entry], user.c_str(),
                                             layer_entry, 0, &sub, nullptr, nullptr);
    if (status != 0) {
      std::free(sub);
      return status;
    }
    append_item(from, sub);
    std::free(sub);
    qualifier = state->tables[layer_entry].alias;
  } else {
    append_item(from, qualifier);
  }
  // Cuts the last ", ". The list cannot be empty here, since the layer's own entry has just been
  // appended.
  from.resize(from.size() - 2);

  const std::string c = qualifier + "." + layer->spatial_column;
  std::string sql = "SELECT min(" + c + "..Xmin),min(" + c + "..Ymin),max(" + c + "..Xmax),max(" + c + "..Ymax),min(" +
                    c + "..Zmin),max(" + c + "..Zmax) FROM " + from + " ";
  const char* where = construct ? db_sql_skip_where(construct->where_clause) : nullptr;
  if (where || logfile) sql += " where ";
  if (where) {
    // The clause is copied to the heap because the alias rewrite receives the pointer's address
    // and can put another text in its place. Whatever the pointer holds afterwards is released
    // with free.
    char* clause = static_cast<char*>(std::malloc(std::strlen(where) + 1));
    if (!clause) return kNoMemory;
    std::strcpy(clause, where);
    if (versioned) {
      // Table names of versioned tables in the clause become their aliases, as in queries.
      if (int status = db_query_rewrite_aliases(instance, state, user.c_str(), &clause)) {
        std::free(clause);
        return status;
      }
    }
    // The parentheses keep the clause whole when the log file join follows: without them "a = 1 or
    // b = 2 and LF_..." would apply the join to the second condition alone.
    sql += " (";
    sql += clause;
    sql += ")";
    std::free(clause);
  }
  if (logfile) {
    if (where) sql += " and ";
    const REGISTRATION& r = logfile->registration;
    // Flag 4 selects GV_ROW_ID as the join column; without it the registration's row id column is
    // used.
    if (logfile->flags & 4)
      sql += " LF_.gvb_row_id = " + std::string(r.owner) + "." + r.table_name + ".GV_ROW_ID ";
    else
      sql += " ( LF_.gvb_row_id = " + std::string(r.owner) + "." + r.table_name + "." + r.rowid_column + " )";
  }
  *text = static_cast<char*>(std::malloc(sql.size() + 1));
  if (!*text) return kNoMemory;
  std::memcpy(*text, sql.c_str(), sql.size() + 1);
  return 0;
}

// The envelope and z range are input as well as output: their current values go in and come back
// for every aggregate that is NULL, and also when the statement fails. Callers therefore preset
// them first.
int DB_exec_get_envelope(const char* text, GV_ENVELOPE* envelope, double* zmin, double* zmax) {
  double values[6] = {envelope->minx, envelope->miny, envelope->maxx, envelope->maxy, zmin ? *zmin : 0, zmax ? *zmax : 0};
  int status = run_extent(text, values, 6, nullptr, "DB_exec_get_envelope");
  *envelope = GV_ENVELOPE{values[0], values[1], values[2], values[3]};
  if (zmin) *zmin = values[4];
  if (zmax) *zmax = values[5];
  return status;
}

// Same as DB_exec_get_envelope, with *key bound to the first parameter marker. The text must
// contain that single marker.
int DB_exec_get_row_envelope(const char* text, GV_ENVELOPE* envelope, double* zmin, double* zmax,
                             const int32_t* key) {
  double values[6] = {envelope->minx, envelope->miny, envelope->maxx, envelope->maxy, zmin ? *zmin : 0, zmax ? *zmax : 0};
  int status = run_extent(text, values, 6, key, "DB_exec_get_row_envelope");
  *envelope = GV_ENVELOPE{values[0], values[1], values[2], values[3]};
  if (zmin) *zmin = values[4];
  if (zmax) *zmax = values[5];
  return status;
}

int DB_layer_calculate_envelope(DB_INSTANCE* instance, LAYER* layer, const GV_SQL_CONSTRUCT* construct,
                                const DB_STATE_QUERY* state, int32_t whole_layer, GV_ENVELOPE* envelope,
                                double* zmin, double* zmax) {
  if (!layer || !envelope) return GVB_INVALID_POINTER;
  DB_instance_clear_xerr(instance);
  // The short path reads the base table directly, so it is taken only without a versioned state.
  // It also reports a table without shapes as zeros, while the path below reports the empty preset
  // and fills the z range.
  if (whole_layer && (!state || state->kind == 0))
    return db_layer_full_envelope(instance, nullptr, layer, envelope, zmin, zmax);
  char* text = nullptr;
  if (int status = db_make_envelope_sql(instance, layer, construct, state, nullptr, &text)) return status;
  // Presetting after the text is built means that a failed build leaves the caller's envelope
  // untouched.
  preset(envelope, zmin, zmax);
  int status = DB_exec_get_envelope(text, envelope, zmin, zmax);
  std::free(text);
  return status;
}

// For a construct whose where clause has one "?" for an integer key, as
// DB_envelope_get_rows_update builds it. With whole_layer set, the construct and the key value are
// ignored, though key must still not be null.
int DB_layer_calculate_row_envelope(DB_STREAM* stream, LAYER* layer, const GV_SQL_CONSTRUCT* construct,
                                    int32_t whole_layer, GV_ENVELOPE* envelope, double* zmin, double* zmax,
                                    const int32_t* key) {
  if (!stream || !layer || !envelope || !key) return GVB_INVALID_POINTER;
  DB_instance_clear_xerr(stream->instance);
  DB_stream_clear_xerr(stream);
  if (whole_layer) return db_layer_full_envelope(stream->instance, stream, layer, envelope, zmin, zmax);
  char* text = nullptr;
  if (int status = db_make_envelope_sql(stream->instance, layer, construct, nullptr, nullptr, &text)) return status;
  preset(envelope, zmin, zmax);
  int status = DB_exec_get_row_envelope(text, envelope, zmin, zmax, key);
  std::free(text);
  return status;
}

int DB_envelope_get_by_logfile(DB_INSTANCE* instance, LAYER* layer, const LOGFILE* logfile,
                               const GV_SQL_CONSTRUCT* construct, const DB_STATE_QUERY* state,
                               GV_ENVELOPE* envelope, double* zmin, double* zmax) {
  if (!layer || !logfile || !envelope) return GVB_INVALID_POINTER;
  DB_instance_clear_xerr(instance);
  char* text = nullptr;
  if (int status = db_make_envelope_sql(instance, layer, construct, state, logfile, &text)) return status;
  preset(envelope, zmin, zmax);
  int status = DB_exec_get_envelope(text, envelope, zmin, zmax);
  std::free(text);
  return status;
}

int DB_envelope_get_by_fids(DB_INSTANCE*, LAYER*, int32_t, const int32_t*, int32_t, GV_ENVELOPE*, double*, double*) {
  return 0;
}

// Merges the stream's running extent into the layer's stored one and returns 0 when output holds
// an extent to store. A failed layer lookup also yields the nothing-to-store status. Past the
// lookup, output is overwritten with the layer record whatever the result.
int DB_layer_update_extent(DB_STREAM* stream, LAYER* output) {
  if (!output || !stream || !stream->layer || stream->layer->layer_id == 0) return DB_EXTENT_NOTHING_TO_STORE;
  LAYER* l = nullptr;
  if (DB_layer_get_info(stream->instance, stream, stream->layer->layer_id, &l) != 0 || !l)
    return DB_EXTENT_NOTHING_TO_STORE;
  // The struct assignment would replace output's coordinate reference with the looked-up layer's
  // pointer. Keeping output's own object and duplicating the contents into it avoids sharing that
  // pointer and losing this one.
  GmCoordRef* own = output->coordref;
  *output = *l;
  output->coordref = own;
  if (own && l->coordref) GmCoordRefDuplicate(l->coordref, own);
  const GV_ENVELOPE stored = l->extent;
  const GV_ENVELOPE& run = stream->extent;
  // With no stored extent there is nothing to merge, so the running extent is taken as it is.
  if (empty(stored)) {
    output->extent = run;
    return 0;
  }
  // The comparisons are strict: a stored 0 to 100 on both axes with a run of 10 to 90 is skipped,
  // but a run of 0 to 90 touches the edge, goes through the merge and returns 0 with unchanged
  // numbers.
  if (stored.minx < run.minx && stored.miny < run.miny && stored.maxx > run.maxx && stored.maxy > run.maxy)
    return DB_EXTENT_NOTHING_TO_STORE;
  if (empty(run)) return DB_EXTENT_NOTHING_TO_STORE;
  // Takes the outer value on each side: stored 0, 0, 100, 100 with a run of -5, 20, 50, 120 gives
  // -5, 0, 100, 120.
  output->extent.minx = stored.minx >= run.minx ? run.minx : stored.minx;
  output->extent.miny = stored.miny >= run.miny ? run.miny : stored.miny;
  output->extent.maxx = stored.maxx > run.maxx ? stored.maxx : run.maxx;
  output->extent.maxy = stored.maxy > run.maxy ? stored.maxy : run.maxy;
  return 0;
}

// The envelope of an insert is that of the new shape alone, already in system units. A NULL shape
// returns 0 without writing out or layer_id, so the caller has to set them beforehand.
int DB_envelope_get_insert(DB_STREAM* stream, const int16_t* null_flags, void** values, int32_t out[4],
                           int32_t* layer_id) {
  if (!stream || !out) return GVB_INVALID_POINTER;
  GmShape* shape = row_shape(null_flags, values, shape_column(stream, false));
  if (!shape || !stream->layer) return 0;
  GmEnvelope e{};
  if (int status = shape_envelope(shape, &e)) return status;
  copy_envelope(out, e);
  if (layer_id) *layer_id = stream->layer->layer_id;
  return 0;
}

// Covers both where the rows were and where they will be: the stored extent of the rows matching
// the stream's where clause, widened by the new shape. If neither exists, it returns 0 and leaves
// out and layer_id untouched.
int DB_envelope_get_update(DB_STREAM* stream, const int16_t* null_flags, void** values, int32_t out[4],
                           int32_t* layer_id) {
  if (!stream || !out) return GVB_INVALID_POINTER;
  const int index = shape_column(stream, true);
  LAYER* l = stream->layer;
  if (index < 0 || !l) return 0;
  OneTable one(std::string(l->owner) + "." + l->table_name, stream->where_clause ? stream->where_clause : "");
  // OneTable needs a string and so holds an empty one here; the null pointer says plainly that
  // there is no where clause.
  if (!stream->where_clause) one.construct.where_clause = nullptr;
  GV_ENVELOPE e{};
  double zmin = 0, zmax = 0;
  int status = DB_layer_calculate_envelope(stream->instance, l, &one.construct, nullptr, 0, &e, &zmin, &zmax);
  if (status != 0) {
    if (status == GVB_DBMS_ERROR || status == DB_EXTENT_INVALID_SQL) db_stream_copy_instance_xerr(stream);
    return status;
  }
  GmShape* shape = row_shape(null_flags, values, index);
  GmEnvelope shape_env{};
  if (shape)
    if (int failed = shape_envelope(shape, &shape_env)) return failed;
  // An empty old extent must not be converted and merged, since its preset minimum and maximum are
  // not real coordinates. The new shape then stands alone.
  if (empty(e)) {
    if (!shape) return 0;
    copy_envelope(out, shape_env);
  } else {
    // The query returns plane coordinates while the shape's envelope is in system units, so the
    // old extent is converted before the two are combined.
    if (int mapped = to_system(l, e, out)) return mapped;
    if (shape) widen(out, shape_env);
  }
  if (layer_id) *layer_id = l->layer_id;
  return 0;
}

// Returns the stored extent of the row or rows with one key value, in plane coordinates;
// DB_envelope_readjust takes an envelope in those units and adds the new shape. *key_value must
// point to a 32-bit integer.
int DB_envelope_get_rows_update(DB_STREAM* stream, void*, GV_ENVELOPE* out, void*, void** key_value,
                                const char* key_column, int32_t* layer_id) {
  if (!stream || !out || !key_value || !*key_value || !key_column) return GVB_INVALID_POINTER;
  LAYER* l = stream->layer;
  if (!l || shape_column(stream, true) < 0) return 0;
  // The column name becomes part of the SQL text and is checked first; the key value itself
  // travels as a bound parameter.
  if (db_check_sql_names({key_column})) return DB_NOT_AN_IDENTIFIER;
  const std::string table = std::string(l->owner) + "." + l->table_name;
  OneTable one(table, table + "." + key_column + " = ?");
  double zmin = 0, zmax = 0;
  int status = DB_layer_calculate_row_envelope(stream, l, &one.construct, 0, out, &zmin, &zmax,
                                               static_cast<const int32_t*>(*key_value));
  if (layer_id) *layer_id = l->layer_id;
  return status;
}

// Does the second half of DB_envelope_get_update with an old extent the caller already has:
// converts it to system units and widens it by the new shape. With an empty old extent and no
// shape, out stays unwritten.
int DB_envelope_readjust(DB_STREAM* stream, const int16_t* null_flags, void** values, const GV_ENVELOPE* old,
                         int32_t out[4]) {
  if (!stream || !old || !out) return GVB_INVALID_POINTER;
  // A versioned update keeps its columns in the same write part.
  const int index = shape_column(stream, true);
  if (index < 0 || !stream->layer) return 0;
  GmShape* shape = row_shape(null_flags, values, index);
  GmEnvelope shape_env{};
  if (shape)
    if (int failed = shape_envelope(shape, &shape_env)) return failed;
  if (empty(*old)) {
    if (shape) copy_envelope(out, shape_env);
    return 0;
  }
  if (int mapped = to_system(stream->layer, *old, out)) return mapped;
  if (shape) widen(out, shape_env);
  return 0;
}

int DB_envelope_get_delete(DB_STREAM* stream, const REGISTRATION* registration, int32_t row_id, int32_t out[4],
                           int32_t* layer_id) {
  if (!stream || !registration || !out) return GVB_INVALID_POINTER;
  if (int status = db_check_registration_names(registration, false)) return status;
  char name[200];
  // The dot is written only when there is an owner: "gis" and "roads" give "gis.roads", an empty
  // owner gives "roads".
  std::snprintf(name, sizeof name, "%s%s%s", registration->owner, registration->owner[0] ? "." : "",
                registration->table_name);
  LAYER* l = nullptr;
  if (int status = DB_layer_get_info_by_table_name(stream->instance, stream, name, nullptr,
                                                   stream->user ? stream->user : "", &l))
    return status;
  OneTable one(name, std::string(registration->table_name) + ".GV_ROW_ID = " + std::to_string(row_id));
  GV_ENVELOPE e{};
  double zmin = 0, zmax = 0;
  int status = DB_layer_calculate_envelope(stream->instance, l, &one.construct, nullptr, 0, &e, &zmin, &zmax);
  if (status != 0) {
    db_stream_copy_instance_xerr(stream);
    return empty(e) ? DB_EXTENT_NO_ROW : status;
  }
  // An aggregate over a NULL shape is NULL just as over no rows, so a row without a shape gets the
  // same status as a missing row.
  if (empty(e)) return DB_EXTENT_NO_ROW;
  if (int mapped = to_system(l, e, out)) return mapped;
  if (layer_id) *layer_id = l->layer_id;
  return 0;
}

int DB_envelope_get_id_list(DB_STREAM* stream, const REGISTRATION* registration, LAYER* layer, const int32_t* ids,
                            int32_t count, int32_t out[4]) {
  if (!stream || !registration || !layer || !out || (count > 0 && !ids)) return GVB_INVALID_POINTER;
  char key[160] = "";
  if (int status = db_hook_registered_table_get_row_query_column(stream->instance, registration, key)) return status;
  if (db_check_sql_names({key}) || db_check_registration_names(registration, false)) return DB_NOT_AN_IDENTIFIER;
  // out starts as the empty envelope and keeps it when count is 0 or when none of the queried rows
  // has a shape, so callers must be ready for minimums above maximums.
  std::memcpy(out, kEmptySystem, sizeof kEmptySystem);
  if (strcasecmp(key, layer->spatial_column) == 0) {
    GV_ENVELOPE unused{};
    return DB_envelope_get_by_fids(stream->instance, layer, count, ids, 0, &unused, nullptr, nullptr);
  }
  char table[300];
  DB_table_make_name(registration->database_name, registration->owner, registration->table_name, table);
  // One query per chunk keeps the IN list bounded. If the chunk size were 100, 250 ids would run
  // as 0 to 99, 100 to 199 and 200 to 249.
  for (int32_t first = 0; first < count; first += DB_EXTENT_IDS_PER_QUERY) {
    const int32_t last = first + DB_EXTENT_IDS_PER_QUERY < count ? first + DB_EXTENT_IDS_PER_QUERY : count;
    std::string where = std::string(key) + " IN (";
    // Each id brings a comma and the last comma then becomes the closing bracket: ids 4 and 7 give
    // "IN (4,7," and then "IN (4,7)". This needs at least one id, which the loop condition
    // guarantees.
    for (int32_t i = first; i < last; ++i) where += std::to_string(ids[i]) + ",";
    where.back() = ')';
    OneTable one(table, where);
    GV_ENVELOPE e{};
    double zmin = 0, zmax = 0;
    int status = DB_layer_calculate_envelope(stream->instance, layer, &one.construct, nullptr, 0, &e, &zmin, &zmax);
    if (status != 0) {
      db_stream_copy_instance_xerr(stream);
      return status;
    }
    // A chunk without shapes still holds the preset and is skipped, so that its placeholder
    // numbers are neither converted nor merged.
    if (empty(e)) continue;
    int32_t chunk[4];
    if (int mapped = to_system(layer, e, chunk)) return mapped;
    // The union is built in system units chunk by chunk. When a later chunk fails, out holds the
    // union of the earlier ones, so it is meaningful only with status 0.
    widen(out, chunk);
  }
  return 0;
}

}  // extern "C"
