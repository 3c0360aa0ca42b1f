// Automatic logging of a stream's rows and the statistics over a stream's query: the layer's
// envelope and statistics, computed from the query directly, from a log file it names, or,
// when spatial filters decide which rows count, from a temporary log file of the query's ids.
#include <cstdio>
#include <cstring>

#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_stats.h"
#include "tendr/tendr_stream.h"

namespace {

// Passed to both tries at opening the temporary log file, so the second try creates it just as the
// first would have.
constexpr int kLogCreate = 1;
// The one open status that temp_log_build answers with a second try instead of a failure.
constexpr int kNoRowIdColumn = -186;

// The record is emptied before the code goes in, so no message of an earlier error stands beside
// the new one. The status comes back unchanged, which lets callers fail and return in one
// expression.
int stream_failure(server_stream* st, int status) {
  st->xerr = DB_XERR{};
  st->xerr.error_code = status;
  return status;
}

// The one layer among the query's tables.
int query_layer_find(server_stream* st, const GV_SQL_CONSTRUCT* construct, LAYER** layer) {
  server_handle* s = st->owner;
  *layer = nullptr;
  // A null construct gives the loop no pass, so it ends as DB_LAYER_MISSING, the same answer as a
  // query whose tables have no layer.
  for (int i = 0; construct && i < construct->num_tables; ++i) {
    LAYER* found = nullptr;
    const int rc = DB_layer_get_info_by_table_name(s->instance, st->db, construct->tables[i], nullptr, st->user,
                                                   &found);
    // A table without a layer is no error here: a join of one layer's table with a plain table
    // still yields that layer.
    if (rc == DB_LAYER_MISSING) continue;
    if (rc != 0) {
      stream_error_capture(st);
      return rc;
    }
    // A second hit ends the search, because the caller could not tell which layer the statistics
    // are meant for.
    if (*layer) return stream_failure(st, DB_LAYER_TOO_MANY);
    *layer = found;
  }
  return *layer ? 0 : stream_failure(st, DB_LAYER_MISSING);
}

// Runs the stream's query into the open log file, its rows logged and not sent. The query
// selects the layer's shape, which the spatial filters test.
int temp_log_query(server_stream* st, const GV_QUERYINFO* query, int32_t descriptor, LAYER* layer) {
  char* columns[] = {layer->spatial_column};
  // The changes go into a copy, so the caller's query keeps its own columns for the computation
  // that follows. The construct is shared between the two.
  GV_QUERYINFO ids = *query;
  ids.num_columns = 1;
  ids.columns = columns;
  ids.query_type = GV_QUERYINFO_TYPE_DEFAULT;
  if (const int rc = stream_query_init(st, &ids, nullptr, layer); rc != 0) return rc;
  if (const int rc = stream_filter_hits_alloc(st); rc != 0) return rc;
  // A search known to be empty is not executed. The log file stays open without rows and the
  // caller closes it as usual, so the statistics run over no rows instead of failing.
  if (st->empty_search) return 0;
  if (const int rc = DB_stream_execute_query(st->db, descriptor, 1, st->fetch_values); rc != 0) {
    stream_error_capture(st);
    return rc;
  }
  int32_t row_id = 0;
  int rc = 0;
  // The loop ends on the first status that is not 0, and only SB_NO_MORE_ROWS counts as success.
  // Rows are logged through the descriptor given at execution, so row_id is not used here.
  while ((rc = DB_stream_fetch_row(st->db, 1, st->fetch_values, st->row.indicators, st->filter_hits, &row_id)) == 0)
    stream_count_read(st);
  if (rc == SB_NO_MORE_ROWS) return 0;
  stream_error_capture(st);
  return rc;
}

// A temporary log file of the query's row ids: 0 and its record, or the failure (the log file
// is deleted again).
int temp_log_build(server_stream* st, const GV_QUERYINFO* query, LAYER* layer, LOGFILE* log) {
  DB_INSTANCE* instance = st->owner->instance;
  *log = LOGFILE{};
  if (const int rc = DB_log_make_name(instance, log->logfile_name); rc != 0) return rc;
  log->flags = DB_LOG_TARGET_TABLE;
  std::snprintf(log->target_table, sizeof log->target_table, "%s.%s", layer->owner, layer->table_name);
  int32_t descriptor = -1;
  int rc = DB_log_open(instance, log, kLogCreate, &descriptor);
  // The log file is first aimed at the table. When the open answers with this status, the same
  // name is opened again with the layer as target, which also needs the spatial column filled in.
  if (rc == kNoRowIdColumn) {
    log->flags = DB_LOG_TARGET_LAYER;
    std::snprintf(log->target_column, sizeof log->target_column, "%s", layer->spatial_column);
    rc = DB_log_open(instance, log, kLogCreate, &descriptor);
  }
  if (rc != 0) return rc;
  rc = temp_log_query(st, query, descriptor, layer);
  // The close runs after a failed query too, so the descriptor is not left open. The query's
  // failure takes precedence over the close's status.
  const int closed = DB_log_close(instance, descriptor);
  if (rc == 0) rc = closed;
  // The record is read back by name after the close, so the caller gets what the catalog holds
  // once the rows are in.
  if (rc == 0) rc = DB_log_get_by_name(instance, log->logfile_name, log);
  // Deleting here on failure means the caller has a log file to remove only when this function
  // returned 0.
  if (rc != 0) DB_log_delete(instance, log->logfile_name);
  return rc;
}

// The frame of the statistics: the default transaction, the layer, the log file that selects
// the rows, the computation, the commit. Attribute statistics look the layer up only when the
// filters' rows go through a temporary log file.
template <class Compute>
int statistics(server_stream* st, const GV_QUERYINFO* query, bool layer_always, Compute compute) {
  DB_INSTANCE* instance = st->owner->instance;
  if (DB_trans_def_start(instance) != 0) {
    st->xerr = DB_instance_get_xerr(instance);
    return GVB_DBMS_ERROR;
  }
  // Filters whose results are not wanted do not count: such a query goes by its named log file, or
  // by the query alone.
  const bool filtered = st->filter_count > 0 && st->filter_results_wanted;
  LAYER* layer = nullptr;
  if (layer_always || filtered)
    if (const int rc = query_layer_find(st, query->construct, &layer); rc != 0) return rc;
  LOGFILE log{};
  const LOGFILE* rows = nullptr;
  bool temporary = false;
  int rc = 0;
  // Wanted filters win over a log file named in the query. With neither, rows stays null and the
  // computation runs on the query directly.
  if (filtered) {
    rc = temp_log_build(st, query, layer, &log);
    temporary = rc == 0;
    rows = &log;
  } else if (query->logfile && query->logfile[0]) {
    rc = DB_log_get_by_name(instance, query->logfile, &log);
    if (rc != 0) stream_failure(st, rc);
    rows = &log;
  }
  // A versioned stream computes over its state (the temporary log's query has set it up).
  if (rc == 0 && !filtered) rc = stream_version_query_init(st, query);
  if (rc == 0) rc = compute(query->construct, layer, rows);
  // The deletion comes before the status is looked at, so the temporary log file goes whether the
  // computation worked or not.
  if (temporary) DB_log_delete(instance, log.logfile_name);
  // TENDR_DISTINCT_LIST_CUT is not treated as a failure: the transaction is still committed and
  // the status handed on, so the caller learns that the list is incomplete.
  if (rc != 0 && rc != TENDR_DISTINCT_LIST_CUT) return rc;
  if (DB_trans_def_commit(instance) != 0) {
    connection_error_capture(st->owner);
    return GVB_DBMS_ERROR;
  }
  return rc;
}

}  // namespace

int stream_set_auto_log(server_stream* st, int32_t log_id, int32_t log_only) {
  // The database stream takes the log id first. If it refuses, the stream's own fields keep their
  // earlier values and the two stay in step.
  const int rc = DB_stream_set_auto_log(st->db, log_id);
  if (rc != 0) return rc;
  st->auto_log_id = log_id;
  st->log_only = log_only;
  return 0;
}

int calc_layer_envelope(server_stream* st, const GV_QUERYINFO* query, GV_ENVELOPE* envelope, double* zmin,
                        double* zmax) {
  // The layer is always looked up, so the lambda may rely on it. The log is null when no log file
  // selects the rows, and the envelope is then calculated from the construct and the version
  // query.
  return statistics(st, query, true, [&](const GV_SQL_CONSTRUCT* construct, LAYER* layer, const LOGFILE* log) {
    const int rc = log ? DB_envelope_get_by_logfile(st->owner->instance, layer, log, construct, st->version_query, envelope,
                                                    zmin, zmax)
                       : DB_layer_calculate_envelope(st->owner->instance, layer, construct, st->version_query, 0, envelope,
                                                     zmin, zmax);
    // The error is copied at once, before deleting a temporary log file makes further calls on the
    // instance.
    if (rc != 0) st->xerr = DB_instance_get_xerr(st->owner->instance);
    return rc;
  });
}

int calc_layer_stats(server_stream* st, const GV_QUERYINFO* query, LAYER_STATS* stats) {
  return statistics(st, query, true, [&](const GV_SQL_CONSTRUCT* construct, LAYER* layer, const LOGFILE* log) {
    // Unlike the envelope, one call serves both cases: a null log is passed on as it is.
    const int rc = DB_layer_get_stats_by_logfile(st->owner->instance, layer->layer_id, construct, st->version_query, log,
                                                  stats);
    if (rc != 0) st->xerr = DB_instance_get_xerr(st->owner->instance);
    return rc;
  });
}

int calc_attribute_stats(server_stream* st, const char* column, int32_t mask, const GV_QUERYINFO* query,
                         int32_t max_distinct, int32_t* column_size, GV_COLUMN_STATS* stats) {
  const int32_t limit = st->owner->maxdistinct;
  // With a limit of 100, a request for 0 or 500 becomes 100 and one for 50 stays 50. A limit of 0
  // or less leaves the request alone.
  if (limit > 0 && (max_distinct == 0 || max_distinct > limit)) max_distinct = limit;
  // The layer parameter is unnamed because it is null unless filters are at work.
  return statistics(st, query, false, [&](const GV_SQL_CONSTRUCT* construct, LAYER*, const LOGFILE* log) {
    const int rc = DB_table_calculate_stats_by_logfile(st->owner->instance, column, mask, construct, st->version_query, log,
                                                       max_distinct, column_size, stats);
    // A cut list leaves the stream's error record untouched, since its statistics are still a
    // result.
    if (rc != 0 && rc != TENDR_DISTINCT_LIST_CUT) st->xerr = DB_instance_get_xerr(st->owner->instance);
    return rc;
  });
}

// The parts go out in a fixed order and the mask itself is not written, so the reader must know
// it. A mask of 0x15 sends the minimum, the maximum and the count, then returns before the
// distinct values.
int write_attribute_stats(chanlsys* ch, int32_t mask, int32_t column_size, const GV_COLUMN_STATS* stats) {
  const double values[4] = {stats->min, stats->avg, stats->max, stats->stddev};
  for (int bit = 0; bit < 4; ++bit)
    if ((mask & (1 << bit)) && CH_write_lfloat(ch, values[bit]) != 0) return GVB_NET_FAILURE;
  if ((mask & 0x10) && CH_write_long(ch, stats->count) != 0) return GVB_NET_FAILURE;
  if (!(mask & 0x20)) return 0;
  const GV_DISTINCT_VALUES* list = stats->distinct_values;
  // A missing list is written as count 0 and type 0, so the reader finds both words whenever bit
  // 0x20 is set.
  const int32_t count = list ? list->count : 0, type = list ? list->value_type : 0;
  if (CH_write_long(ch, count) != 0 || CH_write_long(ch, type) != 0) return GVB_NET_FAILURE;
  // The column size is sent only ahead of string values, and not for an empty list; the reader has
  // to apply the same condition.
  if (count > 0 && type == GV_DISTINCT_STRING && CH_write_long(ch, column_size) != 0) return GVB_NET_FAILURE;
  for (int32_t i = 0; i < count; ++i) {
    const GV_DISTINCT_VALUE& entry = list->entries[i];
    int rc = CH_write_long(ch, entry.count);
    if (rc == 0 && type == GV_DISTINCT_INTEGER) rc = CH_write_long(ch, entry.value.integer);
    if (rc == 0 && type == GV_DISTINCT_DOUBLE) rc = CH_write_lfloat(ch, entry.value.real);
    if (rc == 0 && type == GV_DISTINCT_STRING) rc = CH_write_string(ch, entry.value.text);
    if (rc == 0 && type == GV_DISTINCT_DATE) {
      GV_DATE date{};
      // The value's bytes are copied into a real GV_DATE, which avoids reading them through a
      // pointer of another type.
      std::memcpy(&date, entry.value.time, sizeof date);
      rc = CH_write_date(ch, &date);
    }
    if (rc != 0) return GVB_NET_FAILURE;
  }
  return 0;
}
